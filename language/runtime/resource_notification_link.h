// Connects the listeners of design-resource changes (structure/res_messages.h) to the language
// processes. Called when a database's language runtime is made; calling it again changes nothing.
#pragma once

void InstallResourceNotificationLink();
