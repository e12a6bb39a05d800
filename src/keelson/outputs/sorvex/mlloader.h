#pragma once

// The sorvex client as the loader of ingest pipelines and ML jobs. The
// client serves one caller at a time, so the loader does too.

#include <memory>

#include "keelson/mlimporter/mlimporter.h"
#include "keelson/outputs/sorvex/client.h"

namespace keelson::outputs::sorvex {

class Loader final : public mlimporter::MLLoader {
 public:
  explicit Loader(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  common::Version GetVersion() override { return client_->GetVersion(); }
  mlimporter::Reply LoadJSON(std::string_view path, const base::Value& body) override;
  mlimporter::Reply Request(std::string_view method, std::string_view path, std::string_view pipeline,
                            const std::map<std::string, std::string>& params, const base::Value* body) override;

  Client& client() { return *client_; }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace keelson::outputs::sorvex
