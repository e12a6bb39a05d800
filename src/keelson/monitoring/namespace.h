#pragma once

// Process-wide namespaces of registries: "stats" (bound to Default), "state",
// "info" and "dataset"; the HTTP stats endpoint serves them.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keelson/monitoring/registry.h"

namespace keelson::monitoring {

class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // Made with default options on first use, once even under contention.
  std::shared_ptr<Registry> GetRegistry();
  void SetRegistry(std::shared_ptr<Registry> r);

 private:
  std::mutex mu_;
  const std::string name_;
  std::shared_ptr<Registry> registry_;
};

class Namespaces {
 public:
  // The namespace of that name, made on first use; namespaces are never
  // removed, so the reference stays valid.
  Namespace& Get(std::string_view name);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Namespace>> namespaces_;
};

std::unique_ptr<Namespaces> NewNamespaces();

// Get of the process-wide namespaces.
Namespace& GetNamespace(std::string_view name);

}  // namespace keelson::monitoring
