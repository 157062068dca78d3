// The page cache helpers: style sheets and pictures put into the web server's page cache, filed by
// the virtual host's cache key, so that the browser can fetch them by URL afterwards.
#pragma once

#include "platform/basalt/vstring.h"

namespace kelp {
class VPicture;
}

// Puts the style sheet name ("/q7/<name>") into the cache for host key: the file of the "q7" folder of
// webFolder, else the program's localization file of that name. True when it is cached afterwards.
bool PushXSLFileInCache(const kelp::VString& name, const kelp::VString& key, const kelp::VString& webFolder);
// Inserts the processing instruction that references the style sheet "/q7/<name>" after the XML
// declaration of text (at its very beginning when it has none).
void AppendXSLReferenceInXMLString(kelp::VString& text, const kelp::VString& name);
// Puts the picture into the cache under url (a "/" put in front when missing) for host key: its own
// JPEG, PNG or GIF bytes as they stand when it is drawn without transformation. A picture that would
// need encoding is not cached (there are no picture encoders yet). True when it is cached afterwards.
bool PushPictureContentInCache(const kelp::VString& url, const kelp::VString& key, const kelp::VPicture* picture);
