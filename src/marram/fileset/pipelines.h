#pragma once

// Ingest pipelines of the filesets into a search server: the processors the
// ingest nodes must offer, the kfm option of user_agent for servers that
// need it, a roll-back of what one fileset's load put in, and readable texts
// for the server's error answers.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/version.h"
#include "keelson/mlimporter/mlimporter.h"
#include "marram/fileset/fileset.h"

namespace marram::fileset {

// The sorvex client offers the same operations to pipelines as to ML jobs.
using PipelineLoader = keelson::mlimporter::MLLoader;

// The detail of the error of a fileset with several pipelines on a server
// older than 6.5.0.
struct MultiplePipelineUnsupportedError {
  std::string module;
  std::string fileset;
  keelson::common::Version svxVersion;
  keelson::common::Version minSVXVersionRequired;
  std::string Text() const;
};

// Loads one pipeline unless it is present and overwrite is off; true when
// this call put it into the server.
base::Result<bool> loadPipelineReporting(PipelineLoader& loader, const std::string& id, base::ValueMap& contents,
                                         bool overwrite);
base::Status loadPipeline(PipelineLoader& loader, const std::string& id, base::ValueMap& contents, bool overwrite);
// Sets kfm: true on every user_agent processor for servers from 6.7.0 to
// before 7.0.0, in place; fails below 6.7.0 when there is one.
base::Status setKFMProcessors(const keelson::common::Version& version, const std::string& id,
                              base::ValueMap& contents);
base::Status deletePipeline(PipelineLoader& loader, const std::string& id);
base::Error interpretError(const base::Error& loadError, std::string_view body);
base::Status checkAvailableProcessors(PipelineLoader& loader, const std::vector<ProcessorRequirement>& required);

}  // namespace marram::fileset
