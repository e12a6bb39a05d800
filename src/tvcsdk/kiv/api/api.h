#pragma once

// The REST operations of the kiv object storage, one function each: every
// call builds one fresh request, sends it through SendRequest and turns the
// answer into a result. An argument refused here is a TvcClientError and
// nothing is sent; an answer of 400 or above is the response's
// TvcServiceError; anything else (transport, JSON) comes back unchanged.
// Nothing is kept between calls, so any number of threads may call at once
// on one client.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tvcsdk/auth/auth.h"
#include "tvcsdk/kiv/api/model.h"
#include "tvcsdk/tvc/body.h"
#include "tvcsdk/tvc/client.h"
#include "tvcsdk/tvc/request.h"

namespace tvcsdk::kiv::api {

using tvc::Body;

// ---- tables ----

inline constexpr std::int64_t THRESHOLD_100_CONTINUE = 1 << 20;
// A user-metadata key and value longer than this together are refused.
inline constexpr std::size_t kMaxUserMetaSize = 32768;

const std::map<std::string, int, std::less<>>& VALID_STORAGE_CLASS_TYPE();
const std::set<std::string, std::less<>>& VALID_RESTORE_TIER();
const std::set<std::string, std::less<>>& GET_OBJECT_ALLOWED_RESPONSE_HEADERS();
// The content-delivery domain suffix of the service, beginning with ".";
// tests may replace it before any call.
std::string& DEFAULT_CNAME_LIKE_LIST();

// ---- conventions ----

// Sets the endpoint (and the cname path) from the client's configuration
// and sends. A failure of the transport, or a 500, 502, 503 or a 400 coded
// "Http400", is sent once more to BackupEndpoint when one is set, with the
// body from its start and the path made from the original one; a body that
// cannot go back to its start is not resent. The body is closed at the end.
base::Status SendRequest(tvc::Client& cli, tvc::TvcRequest& request, tvc::TvcResponse& response);

std::string getBucketUri(std::string_view bucket);
std::string getObjectUri(std::string_view bucket, std::string_view object);
// The path without its first segment: /bucket/a/b gives /a/b, /bucket "/".
std::string getCnameUri(std::string_view path);
bool isCnameLikeHost(std::string_view host);
// The form in which the HTTP layer delivers a response header name: every
// lower-case letter after a "-" (or at the start) upper-cased.
std::string toHttpHeaderKey(std::string_view name);
// Sets the non-empty values whose names are among the object-metadata and
// checksum headers; other names are dropped.
void setOptionalNullHeaders(tvc::TvcRequest& request, const std::map<std::string, std::string>& headers);
// "x-tvc-meta-<key>" per entry; a key and value above 32,768 bytes together
// fail with "MetadataTooLarge".
base::Status setUserMetadata(tvc::TvcRequest& request, const StringMap* meta);
bool validStorageClass(std::string_view value);
bool validCannedAcl(std::string_view value);
bool validMetadataDirective(std::string_view value);
bool validFetchMode(std::string_view value);

// ---- multipart uploads ----

base::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(tvc::Client& cli, std::string_view bucket,
                                                                    std::string_view object,
                                                                    std::string_view contentType,
                                                                    const InitiateMultipartUploadArgs* args);
base::Result<std::string> UploadPart(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                     std::string_view uploadId, int partNumber, const Body* content,
                                     const UploadPartArgs* args);
base::Result<CopyObjectResult> UploadPartCopy(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                              std::string_view source, int partNumber, std::string_view uploadId,
                                              const UploadPartCopyArgs* args);
base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(tvc::Client& cli, std::string_view bucket,
                                                                    std::string_view object,
                                                                    std::string_view uploadId, const Body* body,
                                                                    const CompleteMultipartUploadArgs* args);
base::Status AbortMultipartUpload(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                  std::string_view uploadId);
base::Result<ListPartsResult> ListParts(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                        std::string_view uploadId, const ListPartsArgs* args);
base::Result<ListMultipartUploadsResult> ListMultipartUploads(tvc::Client& cli, std::string_view bucket,
                                                              const ListMultipartUploadsArgs* args);

// ---- objects ----

base::Result<std::string> PutObject(tvc::Client& cli, std::string_view bucket, std::string_view object, const Body* body,
                                    const PutObjectArgs* args);
base::Result<CopyObjectResult> CopyObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                          std::string_view source, const CopyObjectArgs* args);
// ranges: none, [start] or [start, end] (further values ignored).
base::Result<GetObjectResult> GetObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                        const StringMap* responseHeaders, const std::vector<std::int64_t>& ranges);
base::Result<GetObjectMetaResult> GetObjectMeta(tvc::Client& cli, std::string_view bucket, std::string_view object);
base::Result<SelectObjectResult> SelectObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                              const SelectObjectArgs* args);
base::Result<FetchObjectResult> FetchObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                            std::string_view source, const FetchObjectArgs* args);
base::Result<AppendObjectResult> AppendObject(tvc::Client& cli, std::string_view bucket, std::string_view object,
                                              const Body* content, const AppendObjectArgs* args);
base::Status DeleteObject(tvc::Client& cli, std::string_view bucket, std::string_view object);
base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjects(tvc::Client& cli, std::string_view bucket,
                                                                const Body* objectList);
base::Status PutObjectAcl(tvc::Client& cli, std::string_view bucket, std::string_view object, std::string_view cannedAcl,
                          const Body* aclBody, const std::vector<std::string>& grantRead,
                          const std::vector<std::string>& grantFullControl);
base::Result<GetObjectAclResult> GetObjectAcl(tvc::Client& cli, std::string_view bucket, std::string_view object);
base::Status DeleteObjectAcl(tvc::Client& cli, std::string_view bucket, std::string_view object);
base::Status RestoreObject(tvc::Client& cli, std::string_view bucket, std::string_view object, ArchiveRestoreArgs args);
// Signs locally and sends nothing. An endpoint whose host is an IPv4 or
// IPv6 address (bracketed or bare) gets the path form.
std::string GeneratePresignedUrl(const tvc::TvcClientConfiguration& conf, const auth::Signer& signer,
                                 std::string_view bucket, std::string_view object, std::int64_t expire,
                                 const StringMap* headers, std::string_view method, const StringMap* params);

// ---- buckets ----

base::Result<ListBucketsResult> ListBuckets(tvc::Client& cli);
base::Result<ListObjectsResult> ListObjects(tvc::Client& cli, std::string_view bucket, const ListObjectsArgs* args);
base::Status HeadBucket(tvc::Client& cli, std::string_view bucket);
base::Result<std::string> PutBucket(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucket(tvc::Client& cli, std::string_view bucket);
base::Result<std::string> GetBucketLocation(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketAcl(tvc::Client& cli, std::string_view bucket, std::string_view cannedAcl, const Body* aclBody);
base::Result<GetBucketAclResult> GetBucketAcl(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketLogging(tvc::Client& cli, std::string_view bucket, const Body* body);
base::Result<GetBucketLoggingResult> GetBucketLogging(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketLogging(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketLifecycle(tvc::Client& cli, std::string_view bucket, const Body* body);
base::Result<GetBucketLifecycleResult> GetBucketLifecycle(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketLifecycle(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketStorageclass(tvc::Client& cli, std::string_view bucket, std::string_view storageClass);
base::Result<std::string> GetBucketStorageclass(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketReplication(tvc::Client& cli, std::string_view bucket, const Body* body);
base::Result<GetBucketReplicationResult> GetBucketReplication(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketReplication(tvc::Client& cli, std::string_view bucket);
base::Result<GetBucketReplicationProgressResult> GetBucketReplicationProgress(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketEncryption(tvc::Client& cli, std::string_view bucket, std::string_view algorithm);
base::Result<std::string> GetBucketEncryption(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketEncryption(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketStaticWebsite(tvc::Client& cli, std::string_view bucket, const Body* body);
base::Result<GetBucketStaticWebsiteResult> GetBucketStaticWebsite(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketStaticWebsite(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketCors(tvc::Client& cli, std::string_view bucket, const Body* body);
base::Result<GetBucketCorsResult> GetBucketCors(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketCors(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketCopyrightProtection(tvc::Client& cli, std::string_view bucket, const std::vector<std::string>& resources);
base::Result<std::vector<std::string>> GetBucketCopyrightProtection(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketCopyrightProtection(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketTrash(tvc::Client& cli, std::string_view bucket, std::string_view trashDir);
base::Result<GetBucketTrashResult> GetBucketTrash(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketTrash(tvc::Client& cli, std::string_view bucket);
base::Status PutBucketNotification(tvc::Client& cli, std::string_view bucket,
                                   const std::vector<PutBucketNotificationSt>& notifications);
base::Result<PutBucketNotificationReq> GetBucketNotification(tvc::Client& cli, std::string_view bucket);
base::Status DeleteBucketNotification(tvc::Client& cli, std::string_view bucket);

}  // namespace tvcsdk::kiv::api
