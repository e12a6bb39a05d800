/*
 * Declares plain records whose member initialisers are the defaults and whose Fields() tuples tie
 * each member to its configuration key and validation rule. Unpacking starts from a copy of
 * defaultConfig(), so a key absent from the input leaves the default standing. Optional members
 * record whether a section was given at all, which decides whether the harvester adds the matching
 * reader stage. The functions at the end return shared objects that live until the program exits.
 */
#pragma once

// The log input's settings record with the keys and defaults its
// harvesters and readers read, the error values that end a harvester and
// the package's harvester counters.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/monitoring/vars.h"
#include "keelson/reader/filter/filter.h"
#include "keelson/reader/multiline/multiline.h"
#include "keelson/reader/readfile/line_terminator.h"
#include "keelson/reader/readjson/readjson.h"
#include "marram/harvester/harvester.h"
#include "vine/vine.h"

namespace marram::input::log {

using Duration = std::chrono::nanoseconds;

// Object-storage mode: each real-time scan wants at least this much unread.
inline constexpr std::int64_t eachReadMinBatchSize = 524288;
inline constexpr Duration realTimeModDuration = std::chrono::seconds(60);

// The `line_terminator` setting.
struct LineTerminatorSetting {
  // Stays at automatic detection unless the key is given; the harvester passes the value to both
  // the line reader and the newline stripper.
  keelson::reader::readfile::LineTerminator value = keelson::reader::readfile::LineTerminator::AutoLineTerminator;
  // Converts the setting's text in place. An unknown name such as "nope" returns an error, which
  // fails the unpacking of the whole section.
  base::Status Unpack(const std::string& text) { return keelson::reader::readfile::Unpack(text, value); }
};

// The reader settings every byte reader keeps a copy of.
struct LogConfig {
  // Zero is refused by the "nonzero" rule below, so "backoff: 0s" is a configuration error and not
  // a way to turn waiting off.
  Duration Backoff = std::chrono::seconds(1);
  std::int64_t BackoffFactor = 2;
  Duration MaxBackoff = std::chrono::seconds(10);
  Duration CloseInactive = std::chrono::minutes(5);
  bool CloseRemoved = true;
  bool CloseRenamed = false;
  bool CloseEOF = false;
  // Zero means no limit: Run arms its closing timer only for a value above zero.
  Duration CloseTimeout{0};
  bool IsRealTime = false;
  // The values KAFKA, ZEPH and KRO make the harvester add the container values named in
  // meta_container to the metadata. In object mode the text is also sent as the event's "out_type"
  // field.
  std::string OutType;
  // When set, the harvester's metadata is also copied into the event's fields, replacing fields of
  // the same name.
  bool MetaToFields = false;
  bool TextOnly = false;

  // Ties members to keys. A new member needs an entry here as well, or no key will reach it.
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

// Its presence in the input section puts the container unwrapping stage into the reader chain,
// ahead of multiline joining.
struct DockerJSONConfig {
  std::string Stream;
  bool Partial = false;
  std::string Format;
  bool CRIFlags = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Stream", &DockerJSONConfig::Stream).Config("stream"),
        base::Field("Partial", &DockerJSONConfig::Partial).Config("partial"),
        base::Field("Format", &DockerJSONConfig::Format).Config("format"),
        base::Field("CRIFlags", &DockerJSONConfig::CRIFlags).Config("cri_flags"),
    };
  }
};

using MatcherSetting = keelson::reader::multiline::MatcherSetting;

// The two keys are independent: giving only scan.sort leaves Order at "asc".
struct ScanConfig {
  std::string Order = "asc";
  std::string Sort = "modtime";
  static constexpr auto Fields() {
    return std::tuple{base::Field("Order", &ScanConfig::Order).Config("order"),
                      base::Field("Sort", &ScanConfig::Sort).Config("sort")};
  }
};

struct EnabledConfig {
  bool Enabled = false;
  static constexpr auto Fields() { return std::tuple{base::Field("Enabled", &EnabledConfig::Enabled).Config("enabled")}; }
};

// The whole input section; harvesters take their own copy.
struct config {
  // The type defaults to "log". Setup accepts "log", "docker" and "container" for files and
  // "stdin" for standard input, and refuses other values.
  harvester::ForwarderConfig Forwarder{"log"};
  LogConfig LogSettings;
  // A value above zero becomes the TTL of the harvester's state; zero leaves the TTL that the
  // state already had.
  Duration CleanInactive{0};
  std::vector<MatcherSetting> ExcludeFiles;
  Duration IgnoreOlder{0};
  std::vector<std::string> Paths;
  Duration ScanFrequency = std::chrono::seconds(10);
  bool CleanRemoved = true;
  std::uint32_t HarvesterLimit = 10;
  bool Symlinks = true;
  bool TailFiles = false;
  bool Regexp = true;
  EnabledConfig RecursiveRegexp;
  EnabledConfig RecursiveGlob;
  vine::ConfigPtr Autodiscover;
  std::vector<std::string> MetaEnv;
  std::vector<std::string> MetaLabel;
  // Unset and empty differ. Once set, even to an empty list, Run takes the container keys out of
  // the metadata, and only names listed here can come back.
  std::optional<std::vector<std::string>> MetaContainer;
  // Read from the key "harvester_buffer_size", which differs from the member's name.
  std::int64_t BufferSize = 16384;
  std::string Encoding;
  ScanConfig Scan;
  LineTerminatorSetting LineTerminator;
  // Checked after IncludeLines, so a line that matches both lists is dropped.
  std::vector<MatcherSetting> ExcludeLines;
  std::vector<MatcherSetting> IncludeLines;
  // 10485760 is 10 * 1024 * 1024 bytes. The same limit goes to the line, container and multiline
  // stages and to the final limiting stage, so a joined message is bounded as well as a single
  // line.
  std::int64_t MaxBytes = 10485760;
  // Not optional: an empty Pattern is what marks multiline joining as off. A pattern also turns
  // off the harvester's larger batches.
  keelson::reader::multiline::Config Multiline;
  std::optional<keelson::reader::readjson::Config> JSON;
  std::optional<keelson::reader::filter::Config> Filter;
  // A name looked up in layoutMap(), consulted only while DateLayout is empty.
  std::string DateFormat;
  std::string DateLayout;
  // Searched for in the file's path in object mode. The whole match is parsed as the date, so the
  // pattern must cover the date and nothing around it.
  std::string DateFormatRegex;
  std::optional<DockerJSONConfig> DockerJSON;

  // The two ",inline" entries have no key of their own; their members are read from the same level
  // as the rest, so "backoff" stands beside "paths".
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("ForwarderConfig", &config::Forwarder).Config(",inline"),
        base::Field("LogConfig", &config::LogSettings).Config(",inline"),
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
        base::Field("BufferSize", &config::BufferSize).Config("harvester_buffer_size"),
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
};

// The package default record.
const config& defaultConfig();

// Layouts of the `date_format` names; a `date_layout` is written in the
// same letters: yyyy, MM, dd, HH, mm, ss, anything else literal.
const std::map<std::string, std::string, std::less<>>& layoutMap();
// Reads text, which must match layout whole, as a time in UTC.
base::Result<base::Timestamp> ParseDateLayout(std::string_view layout, std::string_view text);

// Errors that end a harvester, compared by identity.
const base::Error& ErrFileTruncate();  // "detected file being truncated"
const base::Error& ErrNotFindNL();     // "can not find new line"
// This and the other ending errors only choose the harvester's closing log message, except for
// truncation, which also resets the offset to 0.
const base::Error& ErrRenamed();       // "file was renamed"
const base::Error& ErrRemoved();       // "file was removed"
const base::Error& ErrInactive();      // "file inactive"
const base::Error& ErrClosed();        // "reader closed"

// The package's counters, registered on first use.
struct Metrics {
  std::shared_ptr<keelson::monitoring::Int> filesRenamed;      // "marram.input.log.files.renamed"
  // Raised when a harvester ends because its file was truncated.
  std::shared_ptr<keelson::monitoring::Int> filesTruncated;    // "marram.input.log.files.truncated"
  std::shared_ptr<keelson::monitoring::Int> harvesterSkipped;  // "marram.harvester.skipped"
  // In the registry "skerry.harvester".
  std::shared_ptr<keelson::monitoring::Int> harvesterStarted;
  std::shared_ptr<keelson::monitoring::Int> harvesterClosed;
  // Goes up when Run starts its work and down after its cleanup, while the started and closed
  // counters only grow.
  std::shared_ptr<keelson::monitoring::Int> harvesterRunning;
  // Raised as soon as a file is opened and lowered on each path that gives it up, including a
  // failed Setup.
  std::shared_ptr<keelson::monitoring::Int> harvesterOpenFiles;
};
const Metrics& metrics();

}  // namespace marram::input::log
