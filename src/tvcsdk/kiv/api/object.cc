#include <arpa/inet.h>

#include <charconv>

#include "tvcsdk/kiv/api/internal.h"

namespace tvcsdk::kiv::api {

using namespace internal;

namespace {

bool ParseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The object's metadata as the response headers give it.
ObjectMeta MetaFromHeaders(const tvc::TvcResponse& resp) {
  ObjectMeta m;
  const auto h = [&](std::string_view name) { return resp.Header(toHttpHeaderKey(name)); };
  m.CacheControl = h("Cache-Control");
  m.ContentDisposition = h("Content-Disposition");
  if (std::int64_t n = 0; ParseInt64(h("Content-Length"), n)) m.ContentLength = n;
  m.ContentRange = h("Content-Range");
  m.ContentType = h("Content-Type");
  m.ContentMD5 = h("Content-Md5");
  m.Expires = h("Expires");
  m.LastModified = h("Last-Modified");
  m.ETag = TrimQuotes(h("Etag"));
  m.ContentEncoding = h("Content-Encoding");
  m.ContentSha256 = h("x-tvc-content-sha256");
  m.ContentCrc32 = h("x-tvc-content-crc32");
  m.StorageClass = h("x-tvc-storage-class");
  m.ObjectType = h("x-tvc-object-type");
  m.NextAppendOffset = h("x-tvc-next-append-offset");
  const std::string prefix = toHttpHeaderKey("x-tvc-meta-");
  for (const auto& [name, value] : resp.Headers()) {
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      if (!m.UserMeta) m.UserMeta.emplace();
      m.UserMeta->emplace(name.substr(prefix.size()), value);
    }
  }
  return m;
}

std::string GrantList(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += "id=\"" + id + "\"";
  }
  return out;
}

bool IsIPAddress(std::string_view host) {
  unsigned char buf[16];
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    return ::inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), buf) == 1;
  }
  if (::inet_pton(AF_INET6, std::string(host).c_str(), buf) == 1) return true;
  return ::inet_pton(AF_INET, std::string(host.substr(0, host.find(':'))).c_str(), buf) == 1;
}

}  // namespace

base::Result<std::string> PutObject(tvc::Client& cli, std::string_view bucket, std::string_view object, const Body* body,
                                    const PutObjectArgs* args) {
  tvc::TvcRequest req = NewRequest("PUT", getObjectUri(bucket, object));
  if (!body) return base::Unexpected(tvc::NewTvcClientError("PutObject body should not be emtpy"));
  AttachBody(req, *body);
  if (args) {
    setOptionalNullHeaders(req, {{"Cache-Control", args->CacheControl},
                                 {"Content-Disposition", args->ContentDisposition},
                                 {"Content-Type", args->ContentType},
                                 {"Expires", args->Expires},
                                 {"x-tvc-content-sha256", args->ContentSha256},
                                 {"x-tvc-content-crc32", args->ContentCrc32}});
    if (args->ContentLength != 0) {
      if (args->ContentLength > body->Size()) {
        return base::Unexpected(tvc::NewTvcClientError("content-length can't be bigger than body size"));
      }
      if (args->ContentLength < 0) {
        return base::Unexpected(tvc::NewTvcClientError("content-length can't be a negative number"));
      }
      // Only the first ContentLength bytes go, with their own MD5.
      auto head = tvc::NewBodyFromSizedReader(*body->Stream(), args->ContentLength);
      if (!head) return base::Unexpected(tvc::NewTvcClientError(head.error().Text()));
      req.SetBody(*head);
      req.SetHeader("Content-Length", std::to_string(args->ContentLength));
    }
    if (!args->ContentMD5.empty()) req.SetHeader("Content-Md5", args->ContentMD5);
    if (auto st = SetStorageClass(req, args->StorageClass); !st) return base::Unexpected(st.error());
    if (auto st = setUserMetadata(req, &args->UserMeta); !st) return base::Unexpected(st.error());
    if (!args->Process.empty()) req.SetHeader("x-tvc-process", args->Process);
  }
  tvc::TvcResponse resp;
  if (auto st = SendAndClose(cli, req, resp); !st) return base::Unexpected(st.error());
  return TrimQuotes(resp.Header("Etag"));
}

base::Result<CopyObjectResult> CopyObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                          std::string_view source, const CopyObjectArgs* args) {
  tvc::TvcRequest req = NewRequest("PUT", getObjectUri(bucket, object));
  if (source.empty()) return base::Unexpected(tvc::NewTvcClientError("copy source should not be null"));
  req.SetHeader("x-tvc-copy-source", util::UriEncode(source, false));
  if (args) {
    const ObjectMeta& m = args->Meta;
    setOptionalNullHeaders(req, {{"Cache-Control", m.CacheControl},
                                 {"Content-Disposition", m.ContentDisposition},
                                 {"Content-Encoding", m.ContentEncoding},
                                 {"Content-Range", m.ContentRange},
                                 {"Content-Type", m.ContentType},
                                 {"Expires", m.Expires},
                                 {"Last-Modified", m.LastModified},
                                 {"Etag", m.ETag},
                                 {"Content-Md5", m.ContentMD5},
                                 {"x-tvc-content-sha256", m.ContentSha256},
                                 {"x-tvc-object-type", m.ObjectType},
                                 {"x-tvc-next-append-offset", m.NextAppendOffset},
                                 {"x-tvc-copy-source-if-match", args->IfMatch},
                                 {"x-tvc-copy-source-if-none-match", args->IfNoneMatch},
                                 {"x-tvc-copy-source-if-modified-since", args->IfModifiedSince},
                                 {"x-tvc-copy-source-if-unmodified-since", args->IfUnmodifiedSince}});
    if (m.ContentLength != 0) req.SetHeader("Content-Length", std::to_string(m.ContentLength));
    if (!args->MetadataDirective.empty()) {
      if (!validMetadataDirective(args->MetadataDirective)) {
        return base::Unexpected(tvc::NewTvcClientError("invalid metadata directive value: " + args->MetadataDirective));
      }
      req.SetHeader("x-tvc-metadata-directive", args->MetadataDirective);
    }
    if (auto st = SetStorageClass(req, m.StorageClass); !st) return base::Unexpected(st.error());
    if (m.UserMeta) {
      if (auto st = setUserMetadata(req, &*m.UserMeta); !st) return base::Unexpected(st.error());
    }
  }
  tvc::TvcResponse resp;
  return SendForJSON<CopyObjectResult>(cli, req, resp);
}

base::Result<GetObjectResult> GetObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                        const StringMap* responseHeaders, const std::vector<std::int64_t>& ranges) {
  tvc::TvcRequest req = NewRequest("GET", getObjectUri(bucket, object));
  req.SetAcceptGzip(false);  // the bytes and length as stored
  if (responseHeaders) {
    for (const auto& [name, value] : *responseHeaders) {
      if (GET_OBJECT_ALLOWED_RESPONSE_HEADERS().contains(name)) req.SetParam("response" + name, value);
    }
  }
  if (ranges.size() == 1) {
    req.SetHeader("Range", "bytes=" + std::to_string(ranges[0]) + "-");
  } else if (ranges.size() >= 2) {
    req.SetHeader("Range", "bytes=" + std::to_string(ranges[0]) + "-" + std::to_string(ranges[1]));
  }
  tvc::TvcResponse resp;
  if (auto st = SendRequest(cli, req, resp); !st) return base::Unexpected(st.error());
  GetObjectResult r;
  r.Meta = MetaFromHeaders(resp);
  r.ContentLanguage = resp.Header("Content-Language");
  r.Body = resp.Body();
  r.StatusCode = resp.StatusCode();
  return r;
}

base::Result<GetObjectMetaResult> GetObjectMeta(tvc::Client& cli, std::string_view bucket, std::string_view object) {
  tvc::TvcRequest req = NewRequest("HEAD", getObjectUri(bucket, object));
  req.SetAcceptGzip(false);
  tvc::TvcResponse resp;
  if (auto st = SendAndClose(cli, req, resp); !st) return base::Unexpected(st.error());
  GetObjectMetaResult r;
  r.Meta = MetaFromHeaders(resp);
  r.Meta.TvcRestore = resp.Header(toHttpHeaderKey("x-tvc-restore"));
  return r;
}

base::Result<SelectObjectResult> SelectObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                              const SelectObjectArgs* args) {
  tvc::TvcRequest req = NewRequest("POST", getObjectUri(bucket, object));
  const SelectObjectArgs none;
  const SelectObjectArgs& a = args ? *args : none;
  req.SetParam("select", "");
  req.SetParam("type", a.SelectType);
  req.SetBody(JSONBody(a));
  tvc::TvcResponse resp;
  if (auto st = SendRequest(cli, req, resp); !st) return base::Unexpected(st.error());
  return SelectObjectResult{resp.Body()};
}

base::Result<FetchObjectResult> FetchObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                            std::string_view source, const FetchObjectArgs* args) {
  tvc::TvcRequest req = NewRequest("POST", getObjectUri(bucket, object));
  req.SetParam("fetch", "");
  if (source.empty()) return base::Unexpected(tvc::NewTvcClientError("invalid fetch source value: "));
  req.SetHeader("x-tvc-fetch-source", std::string(source));
  if (args) {
    if (!args->FetchMode.empty()) {
      if (!validFetchMode(args->FetchMode)) {
        return base::Unexpected(tvc::NewTvcClientError("invalid fetch mode value: " + args->FetchMode));
      }
      req.SetHeader("x-tvc-fetch-mode", args->FetchMode);
    }
    if (auto st = SetStorageClass(req, args->StorageClass); !st) return base::Unexpected(st.error());
  }
  tvc::TvcResponse resp;
  return SendForJSON<FetchObjectResult>(cli, req, resp);
}

base::Result<AppendObjectResult> AppendObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                              const Body* content, const AppendObjectArgs* args) {
  tvc::TvcRequest req = NewRequest("POST", getObjectUri(bucket, object));
  req.SetParam("append", "");
  if (!content) return base::Unexpected(tvc::NewTvcClientError("AppendObject body should not be emtpy"));
  if (args) {
    if (args->Offset < 0) {
      return base::Unexpected(tvc::NewTvcClientError(base::Sprintf("invalid append offset value: %d", args->Offset)));
    }
    if (args->Offset > 0) req.SetParam("offset", std::to_string(args->Offset));
  }
  AttachBody(req, *content);
  if (args) {
    setOptionalNullHeaders(req, {{"Cache-Control", args->CacheControl},
                                 {"Content-Disposition", args->ContentDisposition},
                                 {"Content-Md5", args->ContentMD5},
                                 {"Content-Type", args->ContentType},
                                 {"Expires", args->Expires},
                                 {"x-tvc-content-sha256", args->ContentSha256},
                                 {"x-tvc-content-crc32", args->ContentCrc32}});
    if (auto st = SetStorageClass(req, args->StorageClass); !st) return base::Unexpected(st.error());
    if (auto st = setUserMetadata(req, &args->UserMeta); !st) return base::Unexpected(st.error());
  }
  tvc::TvcResponse resp;
  if (auto st = SendAndClose(cli, req, resp); !st) return base::Unexpected(st.error());
  AppendObjectResult r;
  r.ContentMD5 = resp.Header("Content-Md5");
  if (!ParseInt64(resp.Header(toHttpHeaderKey("x-tvc-next-append-offset")), r.NextAppendOffset)) {
    r.NextAppendOffset = content->Size();
  }
  r.ContentCrc32 = resp.Header(toHttpHeaderKey("x-tvc-content-crc32"));
  r.ETag = TrimQuotes(resp.Header("Etag"));
  return r;
}

base::Status DeleteObject(tvc::Client& cli, std::string_view bucket, std::string_view object) {
  tvc::TvcRequest req = NewRequest("DELETE", getObjectUri(bucket, object));
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjects(tvc::Client& cli, std::string_view bucket,
                                                                const Body* objectList) {
  tvc::TvcRequest req = NewRequest("POST", getBucketUri(bucket));
  req.SetParam("delete", "");
  req.SetHeader("Content-Type", "application/json; charset=utf-8");
  if (!objectList) return base::Unexpected(tvc::NewTvcClientError("DeleteMultipleObjects body should not be emtpy"));
  AttachBody(req, *objectList);
  tvc::TvcResponse resp;
  return SendForJSON<DeleteMultipleObjectsResult>(cli, req, resp);
}

base::Status PutObjectAcl(tvc::Client& cli, std::string_view bucket, std::string_view object, std::string_view cannedAcl,
                          const Body* aclBody, const std::vector<std::string>& grantRead,
                          const std::vector<std::string>& grantFullControl) {
  tvc::TvcRequest req = NewRequest("PUT", getObjectUri(bucket, object));
  req.SetParam("acl", "");
  const int methods = !cannedAcl.empty() + !grantRead.empty() + !grantFullControl.empty() + (aclBody != nullptr);
  if (methods != 1) {
    return base::Unexpected(tvc::NewTvcClientError("KIV only support one acl setting method at the same time"));
  }
  if (validCannedAcl(cannedAcl)) req.SetHeader("x-tvc-acl", std::string(cannedAcl));
  if (!grantRead.empty()) req.SetHeader("x-tvc-grant-read", GrantList(grantRead));
  if (!grantFullControl.empty()) req.SetHeader("x-tvc-grant-full-control", GrantList(grantFullControl));
  if (aclBody) {
    req.SetHeader("Content-Type", "application/json;charset=utf-8");
    req.SetBody(*aclBody);
  }
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

base::Result<GetObjectAclResult> GetObjectAcl(tvc::Client& cli, std::string_view bucket, std::string_view object) {
  tvc::TvcRequest req = NewRequest("GET", getObjectUri(bucket, object));
  req.SetParam("acl", "");
  tvc::TvcResponse resp;
  return SendForJSON<GetObjectAclResult>(cli, req, resp);
}

base::Status DeleteObjectAcl(tvc::Client& cli, std::string_view bucket, std::string_view object) {
  tvc::TvcRequest req = NewRequest("DELETE", getObjectUri(bucket, object));
  req.SetParam("acl", "");
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

base::Status RestoreObject(tvc::Client& cli, std::string_view bucket, std::string_view object, ArchiveRestoreArgs args) {
  tvc::TvcRequest req = NewRequest("POST", getObjectUri(bucket, object));
  req.SetParam("restore", "");
  req.SetHeader("x-tvc-restore-days", std::to_string(args.RestoreDays));
  req.SetHeader("x-tvc-restore-tier", args.RestoreTier);
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

std::string GeneratePresignedUrl(const tvc::TvcClientConfiguration& conf, const auth::Signer& signer,
                                 std::string_view bucket, std::string_view object, std::int64_t expire,
                                 const StringMap* headers, std::string_view method, const StringMap* params) {
  http::Request req;
  req.SetMethod(method.empty() ? "GET" : std::string(method));
  req.SetEndpoint(conf.Endpoint);
  const bool cname = conf.CnameEnabled || isCnameLikeHost(conf.Endpoint);
  std::string path;
  if (!bucket.empty() && !IsIPAddress(req.Host())) {
    path = "/" + std::string(object);
    if (!cname) req.SetHost(std::string(bucket) + "." + req.Host());
  } else {
    path = getObjectUri(bucket, object);
    if (cname) path = getCnameUri(path);
  }
  req.SetUri(path);
  req.SetHeader("Host", req.Host());
  if (headers) {
    for (const auto& [n, v] : *headers) req.SetHeader(n, v);
  }
  if (params) {
    for (const auto& [n, v] : *params) req.SetParam(n, v);
  }
  auth::SignOptions opts = conf.SignOption;
  if (expire != 0) opts.ExpireSeconds = static_cast<int>(expire);
  if (const auto creds = conf.Credentials.Load()) signer.Sign(req, *creds, opts);
  req.SetParam("authorization", req.Header("Authorization"));
  return req.Protocol() + "://" + req.Host() + util::UriEncode(path, false) + "?" + req.QueryString();
}

}  // namespace tvcsdk::kiv::api
