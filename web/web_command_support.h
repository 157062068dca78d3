// What the web answer, request and session commands share: the HTTP exchange of the calling
// process, and texts to and from the bytes of a web character set.
#pragma once

#include <string>

#include "components/http/http_server_component.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"
#include "web/web_settings.h"

// The response the calling process is answering (a request it serves), or null.
inline kelp::VRefPtr<IHTTPResponse> RetainCurrentResponse(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return kelp::VRefPtr<IHTTPResponse>::Adopt(context ? context->RetainHTTPResponse() : nullptr);
}

// The web server's default character set (UTF-8 when none is set).
inline kelp::sLONG WebDefaultCharSet() {
  kelp::sLONG charset = VWebSettings::Get().GetDefaultCharSet();
  return charset > 0 ? charset : kelp::sLONG(kelp::VTC_UTF_8);
}

// Text to bytes of charset, and back; a set that cannot convert gives UTF-8.
inline std::string WebTextToBytes(const kelp::VString& text, kelp::sLONG charset) {
  std::string bytes;
  if (!kelp::VTextConverters::ConvertFromVString(charset, text, bytes)) bytes = text.ToUTF8();
  return bytes;
}
inline kelp::VString WebBytesToText(const std::string& bytes, kelp::sLONG charset) {
  kelp::VString text;
  if (charset <= 0 || !kelp::VTextConverters::ConvertToVString(charset, bytes.data(), bytes.size(), text))
    text.FromUTF8(bytes);
  return text;
}
