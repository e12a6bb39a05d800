#include "tvcsdk/kiv/api/internal.h"

namespace tvcsdk::kiv::api {

using namespace internal;

base::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(tvc::Client& cli, std::string_view bucket,
                                                                    std::string_view object,
                                                                    std::string_view contentType,
                                                                    const InitiateMultipartUploadArgs* args) {
  tvc::TvcRequest req = NewRequest("POST", getObjectUri(bucket, object));
  req.SetParam("uploads", "");
  req.SetHeader("Content-Type", contentType.empty() ? "application/octet-stream" : std::string(contentType));
  if (args) {
    setOptionalNullHeaders(req, {{"Cache-Control", args->CacheControl},
                                 {"Content-Disposition", args->ContentDisposition},
                                 {"Expires", args->Expires}});
    if (auto st = SetStorageClass(req, args->StorageClass); !st) return base::Unexpected(st.error());
  }
  tvc::TvcResponse resp;
  return SendForJSON<InitiateMultipartUploadResult>(cli, req, resp);
}

base::Result<std::string> UploadPart(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                     std::string_view uploadId, int partNumber, const Body* content,
                                     const UploadPartArgs* args) {
  tvc::TvcRequest req = NewRequest("PUT", getObjectUri(bucket, object));
  req.SetParam("uploadId", std::string(uploadId));
  req.SetParam("partNumber", std::to_string(partNumber));
  if (!content) return base::Unexpected(tvc::NewTvcClientError("upload part content should not be empty"));
  AttachBody(req, *content);
  if (args) {
    setOptionalNullHeaders(req, {{"Content-Md5", args->ContentMD5},
                                 {"x-tvc-content-sha256", args->ContentSha256},
                                 {"x-tvc-content-crc32", args->ContentCrc32}});
  }
  tvc::TvcResponse resp;
  if (auto st = SendAndClose(cli, req, resp); !st) return base::Unexpected(st.error());
  return TrimQuotes(resp.Header("Etag"));
}

base::Result<CopyObjectResult> UploadPartCopy(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                              std::string_view source, int partNumber, std::string_view uploadId,
                                              const UploadPartCopyArgs* args) {
  tvc::TvcRequest req = NewRequest("PUT", getObjectUri(bucket, object));
  req.SetParam("uploadId", std::string(uploadId));
  req.SetParam("partNumber", std::to_string(partNumber));
  if (source.empty()) return base::Unexpected(tvc::NewTvcClientError("upload part copy source should not be empty"));
  req.SetHeader("x-tvc-copy-source", util::UriEncode(source, false));
  if (args) {
    setOptionalNullHeaders(req, {{"x-tvc-copy-source-range", args->SourceRange},
                                 {"x-tvc-copy-source-if-match", args->IfMatch},
                                 {"x-tvc-copy-source-if-none-match", args->IfNoneMatch},
                                 {"x-tvc-copy-source-if-modified-since", args->IfModifiedSince},
                                 {"x-tvc-copy-source-if-unmodified-since", args->IfUnmodifiedSince}});
  }
  tvc::TvcResponse resp;
  return SendForJSON<CopyObjectResult>(cli, req, resp);
}

base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(tvc::Client& cli, std::string_view bucket,
                                                                    std::string_view object,
                                                                    std::string_view uploadId, const Body* body,
                                                                    const CompleteMultipartUploadArgs* args) {
  tvc::TvcRequest req = NewRequest("POST", getObjectUri(bucket, object));
  req.SetParam("uploadId", std::string(uploadId));
  if (!body) return base::Unexpected(tvc::NewTvcClientError("upload body info should not be emtpy"));
  AttachBody(req, *body);
  // Without a record the call is made as with an empty one.
  const CompleteMultipartUploadArgs none;
  const CompleteMultipartUploadArgs& a = args ? *args : none;
  if (auto st = setUserMetadata(req, &a.UserMeta); !st) return base::Unexpected(st.error());
  if (!a.Process.empty()) req.SetHeader("x-tvc-process", a.Process);
  if (!a.ContentCrc32.empty()) req.SetHeader("x-tvc-content-crc32", a.ContentCrc32);
  tvc::TvcResponse resp;
  auto result = SendForJSON<CompleteMultipartUploadResult>(cli, req, resp);
  if (!result) return result;
  if (const std::string crc = resp.Header(toHttpHeaderKey("x-tvc-content-crc32")); !crc.empty()) {
    result->ContentCrc32 = crc;
  }
  return result;
}

base::Status AbortMultipartUpload(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                  std::string_view uploadId) {
  tvc::TvcRequest req = NewRequest("DELETE", getObjectUri(bucket, object));
  req.SetParam("uploadId", std::string(uploadId));
  tvc::TvcResponse resp;
  return SendAndClose(cli, req, resp);
}

base::Result<ListPartsResult> ListParts(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                        std::string_view uploadId, const ListPartsArgs* args) {
  tvc::TvcRequest req = NewRequest("GET", getObjectUri(bucket, object));
  req.SetParam("uploadId", std::string(uploadId));
  if (args) {
    if (!args->PartNumberMarker.empty()) req.SetParam("partNumberMarker", args->PartNumberMarker);
    if (args->MaxParts > 0) req.SetParam("maxParts", std::to_string(args->MaxParts));
  }
  tvc::TvcResponse resp;
  return SendForJSON<ListPartsResult>(cli, req, resp);
}

base::Result<ListMultipartUploadsResult> ListMultipartUploads(tvc::Client& cli, std::string_view bucket,
                                                              const ListMultipartUploadsArgs* args) {
  tvc::TvcRequest req = NewRequest("GET", getBucketUri(bucket));
  req.SetParam("uploads", "");
  if (args) {
    if (!args->Delimiter.empty()) req.SetParam("delimiter", args->Delimiter);
    if (!args->KeyMarker.empty()) req.SetParam("keyMarker", args->KeyMarker);
    if (args->MaxUploads > 0) req.SetParam("maxUploads", std::to_string(args->MaxUploads));
    if (!args->Prefix.empty()) req.SetParam("prefix", args->Prefix);
  }
  tvc::TvcResponse resp;
  return SendForJSON<ListMultipartUploadsResult>(cli, req, resp);
}

}  // namespace tvcsdk::kiv::api
