// VJSONFormLoader: until form documents can be read, no JSON form makes a description.
#include "forms/document/json_form_loader.h"

VFormInfo* VJSONFormLoader::CreateFormInfo(VQ7Database*, VStrataTableProxy*, kelp::VFolder*, const kelp::VString&) {
  return nullptr;
}

VFormInfo* VJSONFormLoader::CreateFormInfo(VQ7Database*, VStrataTableProxy*, kelp::VFolder*, kelp::VJSONObject*) {
  return nullptr;
}
