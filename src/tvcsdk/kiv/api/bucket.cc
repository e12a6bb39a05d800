/*
 * Performs the bucket-level calls of the KIV API: each public function builds one request, sends
 * it through the caller's client and returns a status, a decoded record or a single value taken
 * from the answer. A setting of a bucket is addressed by a query parameter naming the
 * sub-resource, so reading, writing and removing it share one URI and differ in HTTP method and
 * body. The helpers in the unnamed namespace hold that pattern; a function builds its own request
 * when it needs extra parameters, a special header or something from the response. Nothing is kept
 * between calls, and arguments refused locally come back as the same kind of error value as a
 * failed send.
 */
#include "tvcsdk/kiv/api/internal.h"

namespace tvcsdk::kiv::api {

using namespace internal;

namespace {

// Passed only by the writers that declare their body as JSON; the others pass an empty type, and
// PutSub then sets no Content-Type itself.
constexpr std::string_view kJSONType = "application/json;charset=utf-8";

// An empty sub addresses the bucket itself. With sub "acl" the request carries a parameter named
// acl whose value is empty, since the name alone selects the setting.
tvc::TvcRequest BucketRequest(std::string method, std::string_view bucket, std::string_view sub) {
  tvc::TvcRequest req = NewRequest(std::move(method), getBucketUri(bucket));
  if (!sub.empty()) req.SetParam(std::string(sub), "");
  return req;
}

// T must be given explicitly, as it appears only in the return type, and it decides which record
// the answer is decoded into. The response lives only for this call, so callers get the record and
// no headers.
template <class T>
base::Result<T> GetSub(tvc::Client& cli, std::string_view bucket, std::string_view sub) {
  tvc::TvcRequest req = BucketRequest("GET", bucket, sub);
  tvc::TvcResponse resp;
  return SendForJSON<T>(cli, req, resp);
}

// An empty sub turns this into deletion of the whole bucket, which is how DeleteBucket uses it. A
// function that removes a single setting must therefore pass a non-empty name.
base::Status DeleteSub(tvc::Client& cli, std::string_view bucket, std::string_view sub) {
  tvc::TvcRequest req = BucketRequest("DELETE", bucket, sub);
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

// PUT of a sub-resource with the given body, or none, and its type.
base::Status PutSub(tvc::Client& cli, std::string_view bucket, std::string_view sub, const Body* body,
                    std::string_view contentType) {
  tvc::TvcRequest req = BucketRequest("PUT", bucket, sub);
  // Without a body the content type is ignored too: PutBucketCors with a null body sends a PUT
  // with the cors parameter, and no Content-Type is set here.
  if (body) {
    if (!contentType.empty()) req.SetHeader("Content-Type", std::string(contentType));
    req.SetBody(*body);
  }
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

template <class T>
base::Status PutSubJSON(tvc::Client& cli, std::string_view bucket, std::string_view sub, const T& record,
                        std::string_view contentType) {
  // The text is a local whose address is handed on; that holds because PutSub finishes sending
  // before it returns.
  const Body body = JSONBody(record);
  return PutSub(cli, bucket, sub, &body, contentType);
}

}  // namespace

base::Result<ListBucketsResult> ListBuckets(tvc::Client& cli) {
  // No bucket is involved, so the path is empty and BucketRequest is not used.
  tvc::TvcRequest req = NewRequest("GET", "");
  tvc::TvcResponse resp;
  return SendForJSON<ListBucketsResult>(cli, req, resp);
}

// Null args means no filters and the default page size. Empty strings in args count as not given,
// so their parameters are left out rather than sent blank.
base::Result<ListObjectsResult> ListObjects(tvc::Client& cli, std::string_view bucket, const ListObjectsArgs* args) {
  tvc::TvcRequest req = BucketRequest("GET", bucket, "");
  std::int64_t maxKeys = 0;
  if (args) {
    if (!args->Delimiter.empty()) req.SetParam("delimiter", args->Delimiter);
    if (!args->Marker.empty()) req.SetParam("marker", args->Marker);
    if (!args->Prefix.empty()) req.SetParam("prefix", args->Prefix);
    maxKeys = args->MaxKeys;
  }
  // Zero stands for "not set", so the parameter is present in every listing: a MaxKeys of 50 sends
  // "50", while 0 or null args sends "1000".
  req.SetParam("maxKeys", maxKeys != 0 ? std::to_string(maxKeys) : "1000");
  tvc::TvcResponse resp;
  return SendForJSON<ListObjectsResult>(cli, req, resp);
}

// The outcome is only the status; the response headers are dropped with the local response.
base::Status HeadBucket(tvc::Client& cli, std::string_view bucket) {
  tvc::TvcRequest req = BucketRequest("HEAD", bucket, "");
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

// Keeps its own response instead of going through PutSub, because the result is the Location
// header, read after the send has succeeded.
base::Result<std::string> PutBucket(tvc::Client& cli, std::string_view bucket) {
  tvc::TvcRequest req = BucketRequest("PUT", bucket, "");
  tvc::TvcResponse resp;
  if (auto st = SendAndClose(cli, req, resp); !st) return base::Unexpected(st.error());
  return resp.Header("Location");
}

base::Status DeleteBucket(tvc::Client& cli, std::string_view bucket) { return DeleteSub(cli, bucket, ""); }

// Decodes the whole record and hands out its one field, so callers don't see the wire type; the
// storage class and encryption getters do the same.
base::Result<std::string> GetBucketLocation(tvc::Client& cli, std::string_view bucket) {
  auto r = GetSub<LocationType>(cli, bucket, "location");
  if (!r) return base::Unexpected(r.error());
  return r->LocationConstraint;
}

// Builds the request itself because a canned ACL travels in a header, which PutSub has no
// parameter for.
base::Status PutBucketAcl(tvc::Client& cli, std::string_view bucket, std::string_view cannedAcl, const Body* aclBody) {
  tvc::TvcRequest req = BucketRequest("PUT", bucket, "acl");
  // The two ways of giving an ACL exclude each other; the conflict is reported before anything is
  // sent.
  if (!cannedAcl.empty() && aclBody) {
    return base::Unexpected(tvc::NewTvcClientError("KIV does not support cannedAcl and acl file at the same time"));
  }
  if (validCannedAcl(cannedAcl)) req.SetHeader("x-tvc-acl", std::string(cannedAcl));
  if (aclBody) {
    req.SetHeader("Content-Type", std::string(kJSONType));
    req.SetBody(*aclBody);
  }
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

base::Result<GetBucketAclResult> GetBucketAcl(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketAclResult>(cli, bucket, "acl");
}

// The body is the caller's finished text and is passed on without being parsed or checked here, as
// in the lifecycle, replication, website and CORS writers.
base::Status PutBucketLogging(tvc::Client& cli, std::string_view bucket, const Body* body) {
  return PutSub(cli, bucket, "logging", body, "");
}
base::Result<GetBucketLoggingResult> GetBucketLogging(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketLoggingResult>(cli, bucket, "logging");
}
base::Status DeleteBucketLogging(tvc::Client& cli, std::string_view bucket) { return DeleteSub(cli, bucket, "logging"); }

base::Status PutBucketLifecycle(tvc::Client& cli, std::string_view bucket, const Body* body) {
  return PutSub(cli, bucket, "lifecycle", body, "");
}
base::Result<GetBucketLifecycleResult> GetBucketLifecycle(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketLifecycleResult>(cli, bucket, "lifecycle");
}
base::Status DeleteBucketLifecycle(tvc::Client& cli, std::string_view bucket) { return DeleteSub(cli, bucket, "lifecycle"); }

base::Status PutBucketStorageclass(tvc::Client& cli, std::string_view bucket, std::string_view storageClass) {
  // The plain string is wrapped in a record so that its JSON key comes from the record's field
  // table; the getter decodes the same type, which keeps both directions in step.
  return PutSubJSON(cli, bucket, "storageClass", StorageClassType{std::string(storageClass)}, "");
}
base::Result<std::string> GetBucketStorageclass(tvc::Client& cli, std::string_view bucket) {
  auto r = GetSub<StorageClassType>(cli, bucket, "storageClass");
  if (!r) return base::Unexpected(r.error());
  return r->StorageClass;
}

base::Status PutBucketReplication(tvc::Client& cli, std::string_view bucket, const Body* body) {
  // The JSON type is applied only if a body is present.
  return PutSub(cli, bucket, "replication", body, kJSONType);
}
base::Result<GetBucketReplicationResult> GetBucketReplication(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketReplicationResult>(cli, bucket, "replication");
}
base::Status DeleteBucketReplication(tvc::Client& cli, std::string_view bucket) {
  return DeleteSub(cli, bucket, "replication");
}
// Progress has a sub-resource of its own, apart from the "replication" configuration, and is only
// read here.
base::Result<GetBucketReplicationProgressResult> GetBucketReplicationProgress(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketReplicationProgressResult>(cli, bucket, "replicationProgress");
}

base::Status PutBucketEncryption(tvc::Client& cli, std::string_view bucket, std::string_view algorithm) {
  // Writes the same record type that GetBucketEncryption reads, but unlike the storage class it
  // declares the body as JSON.
  return PutSubJSON(cli, bucket, "encryption", BucketEncryptionType{std::string(algorithm)}, kJSONType);
}
base::Result<std::string> GetBucketEncryption(tvc::Client& cli, std::string_view bucket) {
  auto r = GetSub<BucketEncryptionType>(cli, bucket, "encryption");
  if (!r) return base::Unexpected(r.error());
  return r->EncryptionAlgorithm;
}
base::Status DeleteBucketEncryption(tvc::Client& cli, std::string_view bucket) { return DeleteSub(cli, bucket, "encryption"); }

base::Status PutBucketStaticWebsite(tvc::Client& cli, std::string_view bucket, const Body* body) {
  return PutSub(cli, bucket, "website", body, kJSONType);
}
base::Result<GetBucketStaticWebsiteResult> GetBucketStaticWebsite(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketStaticWebsiteResult>(cli, bucket, "website");
}
base::Status DeleteBucketStaticWebsite(tvc::Client& cli, std::string_view bucket) {
  return DeleteSub(cli, bucket, "website");
}

base::Status PutBucketCors(tvc::Client& cli, std::string_view bucket, const Body* body) {
  return PutSub(cli, bucket, "cors", body, kJSONType);
}
base::Result<GetBucketCorsResult> GetBucketCors(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketCorsResult>(cli, bucket, "cors");
}
base::Status DeleteBucketCors(tvc::Client& cli, std::string_view bucket) { return DeleteSub(cli, bucket, "cors"); }

base::Status PutBucketCopyrightProtection(tvc::Client& cli, std::string_view bucket,
                                          const std::vector<std::string>& resources) {
  // An empty list is refused locally, before a request exists; taking the protection away is the
  // job of DeleteBucketCopyrightProtection.
  if (resources.empty()) {
    return base::Unexpected(tvc::NewTvcClientError("the resource to set copyright protection is empty"));
  }
  return PutSubJSON(cli, bucket, "copyrightProtection", CopyrightProtectionType{resources}, kJSONType);
}
base::Result<std::vector<std::string>> GetBucketCopyrightProtection(tvc::Client& cli, std::string_view bucket) {
  auto r = GetSub<CopyrightProtectionType>(cli, bucket, "copyrightProtection");
  if (!r) return base::Unexpected(r.error());
  // The result is a local that is not used again, so the list is moved out instead of copied.
  return std::move(r->Resource);
}
base::Status DeleteBucketCopyrightProtection(tvc::Client& cli, std::string_view bucket) {
  return DeleteSub(cli, bucket, "copyrightProtection");
}

base::Status PutBucketTrash(tvc::Client& cli, std::string_view bucket, std::string_view trashDir) {
  // The record sent is a different type from the GetBucketTrashResult read back, so a new field
  // has to be added to each one separately.
  return PutSubJSON(cli, bucket, "trash", PutBucketTrashReq{std::string(trashDir)}, "");
}
base::Result<GetBucketTrashResult> GetBucketTrash(tvc::Client& cli, std::string_view bucket) {
  return GetSub<GetBucketTrashResult>(cli, bucket, "trash");
}
base::Status DeleteBucketTrash(tvc::Client& cli, std::string_view bucket) { return DeleteSub(cli, bucket, "trash"); }

base::Status PutBucketNotification(tvc::Client& cli, std::string_view bucket,
                                   const std::vector<PutBucketNotificationSt>& notifications) {
  // The list is copied into the request record. An empty list is not refused here, unlike in
  // PutBucketCopyrightProtection.
  return PutSubJSON(cli, bucket, "notification", PutBucketNotificationReq{notifications}, "");
}
// Returns the very record type that the PUT sends, so a change to its field table affects both
// directions.
base::Result<PutBucketNotificationReq> GetBucketNotification(tvc::Client& cli, std::string_view bucket) {
  return GetSub<PutBucketNotificationReq>(cli, bucket, "notification");
}
base::Status DeleteBucketNotification(tvc::Client& cli, std::string_view bucket) {
  return DeleteSub(cli, bucket, "notification");
}

}  // namespace tvcsdk::kiv::api
