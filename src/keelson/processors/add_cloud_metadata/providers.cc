// The providers: their addresses, paths, headers and answer conversions.

#include <tuple>

#include "base/format.h"
#include "base/record.h"
#include "keelson/common/schema/mapstriface/mapstriface.h"
#include "keelson/common/schema/schema.h"
#include "keelson/processors/add_cloud_metadata/internal.h"

namespace keelson::processors::add_cloud_metadata::internal {

namespace {

namespace s = common::schema;
namespace c = common::schema::mapstriface;

// Default host of five of the seven providers. As they ask the same address, the path, the headers
// and the shape of the answer tell them apart.
constexpr std::string_view kMetadataHost = "169.254.169.254";
constexpr std::string_view kAlibabaMetadataHost = "100.100.100.200";
// The instance-metadata host name the provider documents.
constexpr std::string_view kQcloudMetadataHost = "metadata.tencentyun.com";

// The one optional setting applies to each provider, because SetupFetchers passes the same section
// to all of them. Left unset, each keeps its own default host.
struct hostConfig {
  std::optional<std::string> host;
  static constexpr auto Fields() { return std::tuple{base::Field("MetadataHostAndPort", &hostConfig::host).Config("host")}; }
};

base::Result<std::vector<std::string>> getMetadataURLs(const common::Config& section, std::string_view default_host,
                                                       const std::vector<std::string_view>& paths) {
  hostConfig cfg;
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) {
      return base::Unexpected(base::Error("failed to unpack add_cloud_metadata config", st.error()));
    }
  }
  const std::string host = cfg.host ? *cfg.host : std::string(default_host);
  std::vector<std::string> urls;
  // The order of paths is kept, which textFetcher relies on to pair URLs with targets.
  for (std::string_view p : paths) urls.push_back("http://" + host + std::string(p));
  return urls;
}

common::MapStr applied(const s::Schema& schema, const common::MapStr& data) {
  // Missing or mistyped sources only leave their targets out.
  return s::Apply(schema, data).first;
}

ResponseHandler jsonPicker(std::string provider) {
  // provider is captured by value because the handler is stored in the fetcher and runs after this
  // call has returned.
  return [provider](std::string_view body, Result& r) -> base::Status {
    auto m = DecodeObject(body);
    if (!m) {
      return base::Unexpected(
          base::Error(base::Sprintf("failed to unmarshal %v JSON of '%v'", provider, std::string(body)), m.error()));
    }
    // Merges the raw answer; renaming to the output layout is left to the fetcher's conv once all
    // handlers have run.
    r.metadata.DeepUpdate(*m);
    return {};
  };
}

ResponseHandler textPicker(std::string target) {
  return [target](std::string_view body, Result& r) -> base::Status {
    // target is a dotted path, so "instance.id" lands as id inside instance. The body is stored as
    // received, white space included.
    auto put = r.metadata.Put(target, base::Value(body));
    if (!put) return base::Unexpected(put.error());
    return {};
  };
}

base::Result<MetadataFetcher> jsonFetcher(const common::Config& section, std::string provider,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::string_view host, SchemaConv conv, std::string_view path) {
  auto urls = getMetadataURLs(section, host, {path});
  if (!urls) return base::Unexpected(urls.error());
  MetadataFetcher f{provider, std::move(headers), {}, std::move(conv)};
  f.handlers.emplace_back((*urls)[0], jsonPicker(provider));
  return f;
}

base::Result<MetadataFetcher> textFetcher(const common::Config& section, std::string provider, std::string_view host,
                                          std::initializer_list<std::pair<std::string_view, std::string_view>> paths) {
  std::vector<std::string_view> only;
  for (const auto& [p, _] : paths) only.push_back(p);
  auto urls = getMetadataURLs(section, host, only);
  if (!urls) return base::Unexpected(urls.error());
  // The targets already name places in the output layout, so the conversion hands the map back as
  // it is.
  MetadataFetcher f{provider, {}, {}, [](const common::MapStr& m) { return m; }};
  std::size_t i = 0;
  // i walks urls in step with paths. FetchMetadata requests them in this order and gives up at the
  // first failure, so a provider with three good answers and a failed fourth cannot win the
  // detection.
  for (const auto& [_, target] : paths) f.handlers.emplace_back((*urls)[i++], textPicker(std::string(target)));
  return f;
}

// The text after the last "/" (trailing ones dropped first); "" gives "."
// and slashes only give "/".
void cutToLastElement(common::MapStr& m, std::string_view key) {
  auto v = m.GetValue(key);
  if (!v || !v->IsString()) return;
  std::string_view t = v->AsString();
  std::string out;
  if (t.empty()) {
    out = ".";
  } else {
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    // For example, "zones/a/" is cut to "zones/a" and gives "a"; text without a slash is kept
    // whole.
    if (t.empty()) out = "/";
    else out = std::string(t.substr(t.rfind('/') == std::string_view::npos ? 0 : t.rfind('/') + 1));
  }
  (void)m.Put(key, base::Value(std::move(out)));
}

common::MapStr doConv(const common::MapStr& m) {
  // Built on the first call and reused; initialisation of a local static is thread-safe, which
  // matters as conversions run on the fetch threads.
  static const s::Schema schema{{"instance", s::NewObject({{"id", c::StrFromNum("droplet_id")}})},
                                {"region", c::Str("region")}};
  return applied(schema, m);
}

common::MapStr ec2Conv(const common::MapStr& m) {
  // The flat keys of the answer are spread over nested objects: accountId becomes account.id,
  // imageId becomes image.id.
  static const s::Schema schema{{"instance", s::NewObject({{"id", c::Str("instanceId")}})},
                                {"machine", s::NewObject({{"type", c::Str("instanceType")}})},
                                {"region", c::Str("region")},
                                {"availability_zone", c::Str("availabilityZone")},
                                {"account", s::NewObject({{"id", c::Str("accountId")}})},
                                {"image", s::NewObject({{"id", c::Str("imageId")}})}};
  return applied(schema, m);
}

common::MapStr gceConv(const common::MapStr& m) {
  // The id is numeric and may exceed 2^53; DecodeObject keeps the digits as text, so they are not
  // rounded through a double on the way here.
  static const s::Schema instance{{"instance", s::NewObject({{"id", c::StrFromNum("id")}, {"name", c::Str("name")}})},
                                  {"machine", s::NewObject({{"type", c::Str("machineType")}})},
                                  {"availability_zone", c::Str("zone")}};
  static const s::Schema project{{"project", s::NewObject({{"id", c::Str("projectId")}})}};
  common::MapStr out;
  // Instance and project are converted separately, so an answer holding just one of them still
  // gives that part.
  if (auto v = m.Find("instance"); v && (*v)->IfMap()) {
    out.DeepUpdate(applied(instance, common::MapStr((*v)->MapHandle())));
    // Both values come as resource paths, such as "projects/1/zones/z-b", of which only "z-b" is
    // wanted.
    cutToLastElement(out, "machine.type");
    cutToLastElement(out, "availability_zone");
  }
  if (auto v = m.Find("project"); v && (*v)->IfMap()) out.DeepUpdate(applied(project, common::MapStr((*v)->MapHandle())));
  return out;
}

common::MapStr azureConv(const common::MapStr& m) {
  // The request path ends at compute, so these keys sit at the top level of the answer.
  static const s::Schema schema{{"instance", s::NewObject({{"id", c::Str("vmId")}, {"name", c::Str("name")}})},
                                {"machine", s::NewObject({{"type", c::Str("vmSize")}})},
                                {"region", c::Str("location")}};
  return applied(schema, m);
}

}  // namespace

base::Result<std::vector<MetadataFetcher>> SetupFetchers(const common::Config& section) {
  // Results are gathered with their errors and checked at the end; one failed fetcher makes the
  // whole setup fail with the first error in this order. The position gives no priority in
  // FetchAll, where the first good answer received wins.
  std::vector<base::Result<MetadataFetcher>> made;
  made.push_back(jsonFetcher(section, "digitalocean", {}, kMetadataHost, doConv, "/metadata/v1.json"));
  made.push_back(jsonFetcher(section, "aws", {}, kMetadataHost, ec2Conv, "/2014-02-25/dynamic/instance-identity/document"));
  // The service answers only requests that carry this header; recursive=true returns the whole
  // tree, from which gceConv takes instance and project.
  made.push_back(jsonFetcher(section, "gcp", {{"Metadata-Flavor", "Google"}}, kMetadataHost, gceConv,
                             "/computeMetadata/v1/?recursive=true&alt=json"));
  made.push_back(textFetcher(section, "qcloud", kQcloudMetadataHost,
                             {{"/meta-data/instance-id", "instance.id"},
                              {"/meta-data/placement/region", "region"},
                              {"/meta-data/placement/zone", "availability_zone"}}));
  made.push_back(textFetcher(section, "ecs", kAlibabaMetadataHost,
                             {{"/latest/meta-data/instance-id", "instance.id"},
                              {"/latest/meta-data/region-id", "region"},
                              {"/latest/meta-data/zone-id", "availability_zone"}}));
  made.push_back(jsonFetcher(section, "az", {{"Metadata", "true"}}, kMetadataHost, azureConv,
                             "/metadata/instance/compute?api-version=2017-04-02"));
  made.push_back(textFetcher(section, "openstack", kMetadataHost,
                             {{"/2009-04-04/meta-data/instance-id", "instance.id"},
                              {"/2009-04-04/meta-data/instance-type", "machine.type"},
                              {"/2009-04-04/meta-data/hostname", "instance.name"},
                              {"/2009-04-04/meta-data/placement/availability-zone", "availability_zone"}}));
  std::vector<MetadataFetcher> out;
  for (auto& f : made) {
    if (!f) return base::Unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

std::string Result::String() const {
  return base::Sprintf("result=[provider:%v, error=%v, metadata=%v]", provider,
                       err ? base::Value(err->Text()) : base::Value(nullptr), metadata.String());
}

}  // namespace keelson::processors::add_cloud_metadata::internal
