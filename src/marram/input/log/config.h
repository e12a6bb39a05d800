#pragma once

// The log input's settings: every key of a "log" input section, the keys
// that select and scan files, those that steer each harvester and those of
// the reader chain below it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/common/match/matcher.h"
#include "keelson/logp/logp.h"
#include "keelson/reader/filter/filter.h"
#include "keelson/reader/multiline/multiline.h"
#include "keelson/reader/readfile/line_terminator.h"
#include "keelson/reader/readjson/readjson.h"
#include "marram/harvester/harvester.h"
#include "marram/input/file/state.h"
#include "vine/vine.h"

namespace marram::input::log {

inline constexpr int recursiveGlobDepth = 8;
inline constexpr std::array<std::string_view, 3> ValidScanSort = {"", "modtime", "filename"};
inline constexpr std::array<std::string_view, 2> ValidScanOrder = {"asc", "desc"};

// One regular expression of a list setting, compiled when unpacked.
struct RegexpSetting {
  keelson::common::match::Matcher matcher;
  base::Status Unpack(const std::string& text) { return matcher.Unpack(text); }
};

struct LineTerminatorSetting {
  keelson::reader::readfile::LineTerminator value = keelson::reader::readfile::LineTerminator::AutoLineTerminator;
  base::Status Unpack(const std::string& text) { return keelson::reader::readfile::Unpack(text, value); }
};

struct EnabledSetting {
  bool Enabled = false;
  static constexpr auto Fields() { return std::tuple{base::Field("Enabled", &EnabledSetting::Enabled).Config("enabled")}; }
};

struct ScanConfig {
  std::string Order = "asc";
  std::string Sort = "modtime";
  static constexpr auto Fields() {
    return std::tuple{base::Field("Order", &ScanConfig::Order).Config("order"),
                      base::Field("Sort", &ScanConfig::Sort).Config("sort")};
  }
};

struct DockerJSONConfig {
  std::string Stream;
  bool Partial = false;
  std::string Format;
  bool CRIFlags = false;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Stream", &DockerJSONConfig::Stream).Config("stream"),
                      base::Field("Partial", &DockerJSONConfig::Partial).Config("partial"),
                      base::Field("Format", &DockerJSONConfig::Format).Config("format"),
                      base::Field("CRIFlags", &DockerJSONConfig::CRIFlags).Config("cri_flags")};
  }
};

// The settings of the readers below a harvester.
struct LogConfig {
  std::chrono::nanoseconds Backoff = std::chrono::seconds(1);
  std::int64_t BackoffFactor = 2;
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(10);
  std::chrono::nanoseconds CloseInactive = std::chrono::minutes(5);
  bool CloseRemoved = true;
  bool CloseRenamed = false;
  bool CloseEOF = false;
  std::chrono::nanoseconds CloseTimeout{0};
  bool IsRealTime = false;
  std::string OutType;
  bool MetaToFields = false;
  bool TextOnly = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Backoff", &LogConfig::Backoff).Config("backoff").Validate("min=0,nonzero"),
        base::Field("BackoffFactor", &LogConfig::BackoffFactor).Config("backoff_factor").Validate("min=1"),
        base::Field("MaxBackoff", &LogConfig::MaxBackoff).Config("max_backoff").Validate("min=0,nonzero"),
        base::Field("CloseInactive", &LogConfig::CloseInactive).Config("close_inactive"),
        base::Field("CloseRemoved", &LogConfig::CloseRemoved).Config("close_removed"),
        base::Field("CloseRenamed", &LogConfig::CloseRenamed).Config("close_renamed"),
        base::Field("CloseEOF", &LogConfig::CloseEOF).Config("close_eof"),
        base::Field("CloseTimeout", &LogConfig::CloseTimeout).Config("close_timeout").Validate("min=0"),
        base::Field("IsRealTime", &LogConfig::IsRealTime).Config("is_real_time"),
        base::Field("OutType", &LogConfig::OutType).Config("out_type"),
        base::Field("MetaToFields", &LogConfig::MetaToFields).Config("meta_to_fields"),
        base::Field("TextOnly", &LogConfig::TextOnly).Config("text_only"),
    };
  }
};

struct config {
  harvester::ForwarderConfig Forwarder{.Type = "log"};
  LogConfig Log;
  std::chrono::nanoseconds CleanInactive{0};
  std::vector<RegexpSetting> ExcludeFiles;
  std::chrono::nanoseconds IgnoreOlder{0};
  std::vector<std::string> Paths;
  std::chrono::nanoseconds ScanFrequency = std::chrono::seconds(10);
  bool CleanRemoved = true;
  std::uint32_t HarvesterLimit = 10;
  bool Symlinks = true;
  bool TailFiles = false;
  bool Regexp = true;
  EnabledSetting RecursiveRegexp;
  EnabledSetting RecursiveGlob;
  vine::ConfigPtr Autodiscover;
  std::vector<std::string> MetaEnv;
  std::vector<std::string> MetaLabel;
  std::vector<std::string> MetaContainer;
  std::int64_t HarvesterBufferSize = 16384;
  std::string Encoding;
  ScanConfig Scan;
  LineTerminatorSetting LineTerminator;
  std::vector<RegexpSetting> ExcludeLines;
  std::vector<RegexpSetting> IncludeLines;
  std::int64_t MaxBytes = 10 * (1 << 20);
  keelson::reader::multiline::Config Multiline;
  std::optional<keelson::reader::readjson::Config> JSON;
  std::optional<keelson::reader::filter::Config> Filter;
  std::string DateFormat;
  std::string DateLayout;
  std::string DateFormatRegex;
  std::optional<DockerJSONConfig> DockerJSON;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Forwarder", &config::Forwarder).Config(",inline"),
        base::Field("Log", &config::Log).Config(",inline"),
        base::Field("CleanInactive", &config::CleanInactive).Config("clean_inactive").Validate("min=0"),
        base::Field("ExcludeFiles", &config::ExcludeFiles).Config("exclude_files"),
        base::Field("IgnoreOlder", &config::IgnoreOlder).Config("ignore_older"),
        base::Field("Paths", &config::Paths).Config("paths"),
        base::Field("ScanFrequency", &config::ScanFrequency).Config("scan_frequency").Validate("min=0,nonzero"),
        base::Field("CleanRemoved", &config::CleanRemoved).Config("clean_removed"),
        base::Field("HarvesterLimit", &config::HarvesterLimit).Config("harvester_limit").Validate("min=0"),
        base::Field("Symlinks", &config::Symlinks).Config("symlinks"),
        base::Field("TailFiles", &config::TailFiles).Config("tail_files"),
        base::Field("Regexp", &config::Regexp).Config("regexp"),
        base::Field("RecursiveRegexp", &config::RecursiveRegexp).Config("recursive_regexp"),
        base::Field("RecursiveGlob", &config::RecursiveGlob).Config("recursive_glob"),
        base::Field("Autodiscover", &config::Autodiscover).Config("autodiscover"),
        base::Field("MetaEnv", &config::MetaEnv).Config("meta_env"),
        base::Field("MetaLabel", &config::MetaLabel).Config("meta_label"),
        base::Field("MetaContainer", &config::MetaContainer).Config("meta_container"),
        base::Field("HarvesterBufferSize", &config::HarvesterBufferSize).Config("harvester_buffer_size"),
        base::Field("Encoding", &config::Encoding).Config("encoding"),
        base::Field("Scan", &config::Scan).Config("scan"),
        base::Field("LineTerminator", &config::LineTerminator).Config("line_terminator"),
        base::Field("ExcludeLines", &config::ExcludeLines).Config("exclude_lines"),
        base::Field("IncludeLines", &config::IncludeLines).Config("include_lines"),
        base::Field("MaxBytes", &config::MaxBytes).Config("max_bytes").Validate("min=0,nonzero"),
        base::Field("Multiline", &config::Multiline).Config("multiline"),
        base::Field("JSON", &config::JSON).Config("json"),
        base::Field("Filter", &config::Filter).Config("filter"),
        base::Field("DateFormat", &config::DateFormat).Config("date_format"),
        base::Field("DateLayout", &config::DateLayout).Config("date_layout"),
        base::Field("DateFormatRegex", &config::DateFormatRegex).Config("date_format_regex"),
        base::Field("DockerJSON", &config::DockerJSON).Config("docker-json"),
    };
  }

  const std::string& Type() const { return Forwarder.Type; }

  base::Status Validate() const;
  base::Status resolveRecursiveGlobs();
  base::Status normalizeGlobPatterns();

  // Selection predicates of the scan and of the state loading.
  bool matchesFile(const std::string& path) const;
  bool matchPaths(const std::string& pattern_dir, const std::string& file_dir) const;
  bool isFileExcluded(const std::string& path) const;
  bool isIgnoreOlder(const file::FileInfo& info) const;
};

const config& defaultConfig();

// The date layout named by a date_format; empty for an unknown name.
std::string_view LayoutOf(std::string_view date_format);

}  // namespace marram::input::log
