#include "keelson/outputs/sorvex/mlloader.h"

namespace keelson::outputs::sorvex {

mlimporter::Reply Loader::LoadJSON(std::string_view path, const base::Value& body) {
  auto r = client_->LoadJSONWithBody(path, body);
  return mlimporter::Reply{r.err ? 0 : 200, std::move(r.body), std::move(r.err)};
}

mlimporter::Reply Loader::Request(std::string_view method, std::string_view path, std::string_view pipeline,
                                  const std::map<std::string, std::string>& params, const base::Value* body) {
  reply r = client_->Request(method, path, pipeline, params, body);
  return mlimporter::Reply{r.status, std::string(r.body), std::move(r.err)};
}

}  // namespace keelson::outputs::sorvex
