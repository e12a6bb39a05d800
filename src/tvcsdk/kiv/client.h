/*
 * Turns calls on buckets, objects and uploads into requests sent over one transport. Control runs
 * from a method into the matching api function, which gets *this, and back out through the
 * SendRequest override to the shared TvcClient. The thin forms are written inline and differ in
 * which api arguments they fill and which they leave null or empty; those that build a body, read
 * a file or run many requests are only declared. Failures come back as base::Status or
 * base::Result, so callers must test the result. The multipart methods form a sequence tied by an
 * upload id: initiate, send or copy parts, then complete or abort.
 */
#pragma once

// The object-storage client: one method per REST operation of kiv, each
// handing its arguments to the operation of the same name in api (with the
// client itself as the api client); convenience forms that first build a
// body or an argument record; and the composite transfers made of many
// requests (super-file upload and download, parallel upload and copy).
//
// Copies of a client share its TvcClient and so its configuration: a
// change made through GetTvcClientConfig reaches every request of every
// copy. The client keeps no other state and takes no lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tvcsdk/kiv/api/api.h"
#include "tvcsdk/kiv/api/codec.h"
#include "tvcsdk/tvc/client.h"

namespace tvcsdk::kiv {

using namespace api;  // the records are the operations'

inline constexpr std::int64_t DEFAULT_MAX_PARALLEL = 10;
// Rounding goes upward, so a size that is already a whole MiB is kept: 12,582,912 stays as it is,
// while 12,582,913 becomes 13,631,488.
inline constexpr std::int64_t MULTIPART_ALIGN = 1 << 20;
// Equal to MULTIPART_ALIGN, so rounding any positive size up to the alignment already meets this
// minimum. Lowering the alignment alone would end that, and the minimum would then need a check of
// its own.
inline constexpr std::int64_t MIN_MULTIPART_SIZE = 1 << 20;
// 12,582,912 bytes, itself a multiple of MULTIPART_ALIGN, so aligning the default leaves it
// unchanged.
inline constexpr std::int64_t DEFAULT_MULTIPART_SIZE = 12 << 20;
// With the default part size this covers 10,000 * 12,582,912 = 125,829,120,000 bytes. For one byte
// more SuperFileParts has to grow the parts: ceil(125,829,120,001 / 10,000) is 12,582,913, which
// aligns to 13 MiB and gives 9,231 parts.
inline constexpr std::int64_t MAX_PART_NUMBER = 10000;
// The shift is done on an int64 because 5 << 30 is 5,368,709,120, too large for a 32-bit int. The
// smaller constants above fit in an int, so they can shift plain literals.
inline constexpr std::int64_t MAX_SINGLE_PART_SIZE = std::int64_t{5} << 30;
// The limits fit together: 5 TiB over 10,000 parts is 549,755,814 bytes a part when rounded up,
// which aligns to 525 MiB, well below MAX_SINGLE_PART_SIZE. An object within this limit therefore
// never needs a part that is too large.
inline constexpr std::int64_t MAX_SINGLE_OBJECT_SIZE = std::int64_t{5} << 40;

// Options for ParallelCopy, separate from the CopyObjectArgs and UploadPartCopyArgs that the
// single-request copies take.
struct MultiCopyObjectArgs {
  std::string StorageClass;
};

// The part size of the composite transfers: size rounded up to whole MiB.
std::int64_t AlignPartSize(std::int64_t size);
// Part size and count of UploadSuperFile for a file of size bytes: above
// MAX_PART_NUMBER parts the part size becomes ceil(size / 10,000), aligned.
std::pair<std::int64_t, std::int64_t> SuperFileParts(std::int64_t multipartSize, std::int64_t size);
// The same for ParallelUpload, whose limit rule is (size + 10,001) / 10,000.
std::pair<std::int64_t, std::int64_t> ParallelUploadParts(std::int64_t multipartSize, std::int64_t size);

// Implements the tvc::Client interface so that *this can be handed to the api functions. Copying
// duplicates the shared_ptr and the two numbers: the transport is then common to both copies,
// while MaxParallel and MultipartSize can differ between them. The fields are public and
// unguarded, so set them before other threads use the same object.
class Client final : public tvc::Client {
 public:
  // The pointer is stored without a check and both overrides dereference it, so it must not be
  // null by the time a request is made. It is taken by value and moved, which lets a caller give
  // up its own reference or keep sharing the transport.
  explicit Client(std::shared_ptr<tvc::TvcClient> tvcClient) : TvcClient(std::move(tvcClient)) {}

  // The field has the same name as its type, so inside this class the type must be written
  // tvc::TvcClient; the bare name means the field. Assigning another pointer redirects this copy
  // alone, and the other copies keep the old transport.
  std::shared_ptr<tvc::TvcClient> TvcClient;
  // The limit on simultaneous requests in the composite transfers; the single-request methods
  // ignore it. With both defaults, 10 requests of 12 MiB put up to 120 MiB of a file in flight at
  // once.
  std::int64_t MaxParallel = DEFAULT_MAX_PARALLEL;
  // The preferred part size, not a fixed one: the part calculations may raise it to stay within
  // MAX_PART_NUMBER. ParallelCopy takes DEFAULT_MULTIPART_SIZE instead, so changing this field
  // does not alter its ranges.
  std::int64_t MultipartSize = DEFAULT_MULTIPART_SIZE;

  // Returns a reference rather than a copy, so an edit through it acts on the transport's
  // configuration and needs no setter call afterwards.
  tvc::TvcClientConfiguration& GetTvcClientConfig() override { return TvcClient->GetTvcClientConfig(); }
  // The way back from api to the network. It adds nothing to the request and returns the
  // transport's status unchanged, so a rule placed here would apply to every operation that sends
  // through this client.
  base::Status SendRequest(tvc::TvcRequest& request, tvc::TvcResponse& response) override {
    return TvcClient->SendRequest(request, response);
  }

  // ---- buckets ----
  base::Result<ListBucketsResult> ListBuckets() { return api::ListBuckets(*this); }
  base::Result<ListObjectsResult> ListObjects(std::string_view bucket, const ListObjectsArgs* args) {
    // The api:: prefix is needed here and in the other forwarding methods. Inside the class the
    // plain name finds the member first, which hides the namespace function in spite of the
    // using-directive, and the call would not reach api.
    return api::ListObjects(*this, bucket, args);
  }
  base::Result<ListObjectsResult> SimpleListObjects(std::string_view bucket, std::string prefix, std::int64_t maxKeys,
                                                    std::string marker, std::string delimiter);
  // Hands the status on as it comes. Telling a missing bucket from one that may not be read is
  // left to DoesBucketExist.
  base::Status HeadBucket(std::string_view bucket) { return api::HeadBucket(*this, bucket); }
  // 403 counts as existing (not readable with these credentials), 404 as
  // missing; any other failure is false with the error.
  base::Result<bool> DoesBucketExist(std::string_view bucket);
  base::Result<std::string> PutBucket(std::string_view bucket) { return api::PutBucket(*this, bucket); }
  base::Status DeleteBucket(std::string_view bucket) { return api::DeleteBucket(*this, bucket); }
  base::Result<std::string> GetBucketLocation(std::string_view bucket) { return api::GetBucketLocation(*this, bucket); }

  // ---- bucket settings ----
  base::Status PutBucketAcl(std::string_view bucket, const Body& aclBody) {
    // The api function takes a canned name and a body pointer, and each form here fills just one
    // of them: this one passes an empty name with the body, PutBucketAclFromCanned the name with a
    // null body.
    return api::PutBucketAcl(*this, bucket, "", &aclBody);
  }
  base::Status PutBucketAclFromCanned(std::string_view bucket, std::string_view cannedAcl) {
    return api::PutBucketAcl(*this, bucket, cannedAcl, nullptr);
  }
  base::Status PutBucketAclFromFile(std::string_view bucket, const std::string& aclFile);
  // The text forms take their string by value, so a caller that has finished with a long document
  // can std::move it in and avoid a copy.
  base::Status PutBucketAclFromString(std::string_view bucket, std::string aclString);
  base::Status PutBucketAclFromStruct(std::string_view bucket, const PutBucketAclArgs& args);
  base::Result<GetBucketAclResult> GetBucketAcl(std::string_view bucket) { return api::GetBucketAcl(*this, bucket); }
  base::Status PutBucketLogging(std::string_view bucket, const Body& body) {
    return api::PutBucketLogging(*this, bucket, &body);
  }
  base::Status PutBucketLoggingFromString(std::string_view bucket, std::string text);
  base::Status PutBucketLoggingFromStruct(std::string_view bucket, const PutBucketLoggingArgs& args);
  base::Result<GetBucketLoggingResult> GetBucketLogging(std::string_view bucket) {
    return api::GetBucketLogging(*this, bucket);
  }
  base::Status DeleteBucketLogging(std::string_view bucket) { return api::DeleteBucketLogging(*this, bucket); }
  base::Status PutBucketLifecycle(std::string_view bucket, const Body& body) {
    return api::PutBucketLifecycle(*this, bucket, &body);
  }
  base::Status PutBucketLifecycleFromString(std::string_view bucket, std::string text);
  base::Result<GetBucketLifecycleResult> GetBucketLifecycle(std::string_view bucket) {
    return api::GetBucketLifecycle(*this, bucket);
  }
  base::Status DeleteBucketLifecycle(std::string_view bucket) { return api::DeleteBucketLifecycle(*this, bucket); }
  base::Status PutBucketStorageclass(std::string_view bucket, std::string_view storageClass) {
    return api::PutBucketStorageclass(*this, bucket, storageClass);
  }
  base::Result<std::string> GetBucketStorageclass(std::string_view bucket) {
    return api::GetBucketStorageclass(*this, bucket);
  }
  base::Status PutBucketReplication(std::string_view bucket, const Body& body) {
    return api::PutBucketReplication(*this, bucket, &body);
  }
  base::Status PutBucketReplicationFromFile(std::string_view bucket, const std::string& confFile);
  base::Status PutBucketReplicationFromString(std::string_view bucket, std::string text);
  base::Status PutBucketReplicationFromStruct(std::string_view bucket, const PutBucketReplicationArgs& args);
  base::Result<GetBucketReplicationResult> GetBucketReplication(std::string_view bucket) {
    return api::GetBucketReplication(*this, bucket);
  }
  base::Status DeleteBucketReplication(std::string_view bucket) { return api::DeleteBucketReplication(*this, bucket); }
  base::Result<GetBucketReplicationProgressResult> GetBucketReplicationProgress(std::string_view bucket) {
    return api::GetBucketReplicationProgress(*this, bucket);
  }
  base::Status PutBucketEncryption(std::string_view bucket, std::string_view algorithm) {
    return api::PutBucketEncryption(*this, bucket, algorithm);
  }
  base::Result<std::string> GetBucketEncryption(std::string_view bucket) {
    return api::GetBucketEncryption(*this, bucket);
  }
  base::Status DeleteBucketEncryption(std::string_view bucket) { return api::DeleteBucketEncryption(*this, bucket); }
  base::Status PutBucketStaticWebsite(std::string_view bucket, const Body& body) {
    return api::PutBucketStaticWebsite(*this, bucket, &body);
  }
  base::Status PutBucketStaticWebsiteFromString(std::string_view bucket, std::string json);
  base::Status PutBucketStaticWebsiteFromStruct(std::string_view bucket, const PutBucketStaticWebsiteArgs& args);
  base::Status SimplePutBucketStaticWebsite(std::string_view bucket, std::string index, std::string notFound) {
    // The record is filled by position, index first and notFound second. Both are strings, so
    // reordering the fields of PutBucketStaticWebsiteArgs would still compile but swap the two
    // pages.
    return PutBucketStaticWebsiteFromStruct(bucket, PutBucketStaticWebsiteArgs{std::move(index), std::move(notFound)});
  }
  base::Result<GetBucketStaticWebsiteResult> GetBucketStaticWebsite(std::string_view bucket) {
    return api::GetBucketStaticWebsite(*this, bucket);
  }
  base::Status DeleteBucketStaticWebsite(std::string_view bucket) {
    return api::DeleteBucketStaticWebsite(*this, bucket);
  }
  base::Status PutBucketCors(std::string_view bucket, const Body& body) {
    return api::PutBucketCors(*this, bucket, &body);
  }
  base::Status PutBucketCorsFromFile(std::string_view bucket, const std::string& fileName);
  base::Status PutBucketCorsFromString(std::string_view bucket, std::string json);
  base::Status PutBucketCorsFromStruct(std::string_view bucket, const PutBucketCorsArgs& args);
  base::Result<GetBucketCorsResult> GetBucketCors(std::string_view bucket) { return api::GetBucketCors(*this, bucket); }
  base::Status DeleteBucketCors(std::string_view bucket) { return api::DeleteBucketCors(*this, bucket); }
  base::Status PutBucketCopyrightProtection(std::string_view bucket, const std::vector<std::string>& resources) {
    return api::PutBucketCopyrightProtection(*this, bucket, resources);
  }
  base::Result<std::vector<std::string>> GetBucketCopyrightProtection(std::string_view bucket) {
    return api::GetBucketCopyrightProtection(*this, bucket);
  }
  base::Status DeleteBucketCopyrightProtection(std::string_view bucket) {
    return api::DeleteBucketCopyrightProtection(*this, bucket);
  }
  base::Status PutBucketTrash(std::string_view bucket, const PutBucketTrashReq& req) {
    // Only TrashDir is unpacked from the record. A field added to PutBucketTrashReq would not
    // reach the request until it is passed on here as well.
    return api::PutBucketTrash(*this, bucket, req.TrashDir);
  }
  base::Result<GetBucketTrashResult> GetBucketTrash(std::string_view bucket) {
    return api::GetBucketTrash(*this, bucket);
  }
  base::Status DeleteBucketTrash(std::string_view bucket) { return api::DeleteBucketTrash(*this, bucket); }
  base::Status PutBucketNotification(std::string_view bucket, const PutBucketNotificationReq& req) {
    return api::PutBucketNotification(*this, bucket, req.Notifications);
  }
  // Returns the same record type that PutBucketNotification accepts, so a caller can read the
  // settings, change the Notifications list and put the record back without converting it.
  base::Result<PutBucketNotificationReq> GetBucketNotification(std::string_view bucket) {
    return api::GetBucketNotification(*this, bucket);
  }
  base::Status DeleteBucketNotification(std::string_view bucket) {
    return api::DeleteBucketNotification(*this, bucket);
  }

  // ---- objects ----
  base::Result<std::string> PutObject(std::string_view bucket, std::string_view object, const Body& body,
                                      const PutObjectArgs* args) {
    return api::PutObject(*this, bucket, object, &body, args);
  }
  base::Result<std::string> BasicPutObject(std::string_view bucket, std::string_view object, const Body& body) {
    // Null stands for no optional arguments, so api::PutObject must go on accepting it. The other
    // Basic forms that pass nullptr rely on the same rule in their own operations.
    return api::PutObject(*this, bucket, object, &body, nullptr);
  }
  // Has the same parameter types as PutObjectFromString. A std::string carries its length and may
  // hold zero bytes, but one built from a bare char pointer ends at the first zero, so binary data
  // must be given with its size.
  base::Result<std::string> PutObjectFromBytes(std::string_view bucket, std::string_view object, std::string bytes,
                                               const PutObjectArgs* args);
  base::Result<std::string> PutObjectFromString(std::string_view bucket, std::string_view object, std::string content,
                                                const PutObjectArgs* args);
  base::Result<std::string> PutObjectFromFile(std::string_view bucket, std::string_view object,
                                              const std::string& fileName, const PutObjectArgs* args);
  // The source is "/" + srcBucket + "/" + srcObject, unescaped.
  base::Result<CopyObjectResult> CopyObject(std::string_view bucket, std::string_view object, std::string_view srcBucket,
                                            std::string_view srcObject, const CopyObjectArgs* args);
  base::Result<CopyObjectResult> BasicCopyObject(std::string_view bucket, std::string_view object,
                                                 std::string_view srcBucket, std::string_view srcObject) {
    // Calls the member and not api, because joining the source bucket and key into one path is
    // CopyObject's work. BasicUploadPartCopy likewise goes through UploadPartCopy.
    return CopyObject(bucket, object, srcBucket, srcObject, nullptr);
  }
  base::Result<GetObjectResult> GetObject(std::string_view bucket, std::string_view object,
                                          const StringMap* responseHeaders, const std::vector<std::int64_t>& ranges) {
    return api::GetObject(*this, bucket, object, responseHeaders, ranges);
  }
  base::Result<GetObjectResult> BasicGetObject(std::string_view bucket, std::string_view object) {
    // A null header map and an empty range list ask for the object with no response overrides and
    // no partial read.
    return api::GetObject(*this, bucket, object, nullptr, {});
  }
  // The whole object into filePath (created or truncated); a body shorter
  // than its Content-Length fails and leaves the shorter file.
  base::Status BasicGetObjectToFile(std::string_view bucket, std::string_view object, const std::string& filePath);
  base::Result<GetObjectMetaResult> GetObjectMeta(std::string_view bucket, std::string_view object) {
    return api::GetObjectMeta(*this, bucket, object);
  }
  base::Result<SelectObjectResult> SelectObject(std::string_view bucket, std::string_view object,
                                                const SelectObjectArgs& args) {
    // The arguments come in by reference, so unlike in the optional-argument methods a caller
    // cannot leave them out, and api receives a non-null pointer.
    return api::SelectObject(*this, bucket, object, &args);
  }
  base::Result<FetchObjectResult> FetchObject(std::string_view bucket, std::string_view object, std::string_view source,
                                              const FetchObjectArgs* args) {
    return api::FetchObject(*this, bucket, object, source, args);
  }
  base::Result<FetchObjectResult> BasicFetchObject(std::string_view bucket, std::string_view object,
                                                   std::string_view source) {
    return api::FetchObject(*this, bucket, object, source, nullptr);
  }
  base::Result<FetchObjectResult> SimpleFetchObject(std::string_view bucket, std::string_view object,
                                                    std::string_view source, std::string mode,
                                                    std::string storageClass) {
    // Filled by position, mode before storageClass; since both are strings, a swap would not be
    // caught by the compiler. The record is a local whose address stays valid until the api call
    // returns.
    const FetchObjectArgs args{std::move(mode), std::move(storageClass)};
    return api::FetchObject(*this, bucket, object, source, &args);
  }
  base::Result<AppendObjectResult> AppendObject(std::string_view bucket, std::string_view object, const Body& body,
                                                const AppendObjectArgs* args) {
    return api::AppendObject(*this, bucket, object, &body, args);
  }
  base::Result<AppendObjectResult> SimpleAppendObject(std::string_view bucket, std::string_view object,
                                                      const Body& body, std::int64_t offset) {
    AppendObjectArgs args;
    // Only the offset is set and the rest of the record keeps its defaults. It is passed on even
    // when it is 0, so a first append also goes out with an argument record.
    args.Offset = offset;
    return api::AppendObject(*this, bucket, object, &body, &args);
  }
  base::Result<AppendObjectResult> SimpleAppendObjectFromString(std::string_view bucket, std::string_view object,
                                                                std::string content, std::int64_t offset);
  base::Result<AppendObjectResult> SimpleAppendObjectFromFile(std::string_view bucket, std::string_view object,
                                                              const std::string& filePath, std::int64_t offset);
  base::Status DeleteObject(std::string_view bucket, std::string_view object) {
    return api::DeleteObject(*this, bucket, object);
  }
  base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjects(std::string_view bucket, const Body& objectList) {
    return api::DeleteMultipleObjects(*this, bucket, &objectList);
  }
  base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjectsFromString(std::string_view bucket, std::string json);
  base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjectsFromStruct(std::string_view bucket,
                                                                            const DeleteMultipleObjectsArgs& args);
  // An empty list fails with "the key list to be deleted is empty".
  base::Result<DeleteMultipleObjectsResult> DeleteMultipleObjectsFromKeyList(std::string_view bucket,
                                                                             const std::vector<std::string>& keys);
  // The tier must be "Standard" or "Expedited" and days above 0.
  base::Status RestoreObject(std::string_view bucket, std::string_view object, std::int64_t restoreDays,
                             std::string restoreTier);

  // ---- object ACL ----
  base::Status PutObjectAcl(std::string_view bucket, std::string_view object, const Body& aclBody) {
    // The four arguments after the object are canned name, body, read grantees and full-control
    // grantees. Each of the inline forms fills one of them and leaves the others empty or null.
    return api::PutObjectAcl(*this, bucket, object, "", &aclBody, {}, {});
  }
  base::Status PutObjectAclFromCanned(std::string_view bucket, std::string_view object, std::string_view cannedAcl) {
    return api::PutObjectAcl(*this, bucket, object, cannedAcl, nullptr, {}, {});
  }
  base::Status PutObjectAclGrantRead(std::string_view bucket, std::string_view object,
                                     const std::vector<std::string>& ids) {
    // The ids must stay in the first of the two lists. Both have the same type, so moving them to
    // the second would compile and grant full control instead of read.
    return api::PutObjectAcl(*this, bucket, object, "", nullptr, ids, {});
  }
  base::Status PutObjectAclGrantFullControl(std::string_view bucket, std::string_view object,
                                            const std::vector<std::string>& ids) {
    return api::PutObjectAcl(*this, bucket, object, "", nullptr, {}, ids);
  }
  base::Status PutObjectAclFromFile(std::string_view bucket, std::string_view object, const std::string& aclFile);
  base::Status PutObjectAclFromString(std::string_view bucket, std::string_view object, std::string aclString);
  base::Status PutObjectAclFromStruct(std::string_view bucket, std::string_view object, const PutObjectAclArgs& args);
  base::Result<GetObjectAclResult> GetObjectAcl(std::string_view bucket, std::string_view object) {
    return api::GetObjectAcl(*this, bucket, object);
  }
  base::Status DeleteObjectAcl(std::string_view bucket, std::string_view object) {
    return api::DeleteObjectAcl(*this, bucket, object);
  }

  // ---- multipart uploads ----
  base::Result<InitiateMultipartUploadResult> InitiateMultipartUpload(std::string_view bucket, std::string_view object,
                                                                      std::string_view contentType,
                                                                      const InitiateMultipartUploadArgs* args) {
    return api::InitiateMultipartUpload(*this, bucket, object, contentType, args);
  }
  base::Result<InitiateMultipartUploadResult> BasicInitiateMultipartUpload(std::string_view bucket,
                                                                           std::string_view object) {
    return api::InitiateMultipartUpload(*this, bucket, object, "", nullptr);
  }
  base::Result<std::string> UploadPart(std::string_view bucket, std::string_view object, std::string_view uploadId,
                                       int partNumber, const Body& body, const UploadPartArgs* args) {
    // The caller chooses partNumber and it is not checked here against MAX_PART_NUMBER. Keep each
    // number with the ETag of its part, since the completing request lists them in pairs.
    return api::UploadPart(*this, bucket, object, uploadId, partNumber, &body, args);
  }
  base::Result<std::string> BasicUploadPart(std::string_view bucket, std::string_view object,
                                            std::string_view uploadId, int partNumber, const Body& body) {
    return api::UploadPart(*this, bucket, object, uploadId, partNumber, &body, nullptr);
  }
  base::Result<CopyObjectResult> UploadPartCopy(std::string_view bucket, std::string_view object,
                                                std::string_view srcBucket, std::string_view srcObject,
                                                std::string_view uploadId, int partNumber,
                                                const UploadPartCopyArgs* args);
  base::Result<CopyObjectResult> BasicUploadPartCopy(std::string_view bucket, std::string_view object,
                                                     std::string_view srcBucket, std::string_view srcObject,
                                                     std::string_view uploadId, int partNumber) {
    return UploadPartCopy(bucket, object, srcBucket, srcObject, uploadId, partNumber, nullptr);
  }
  base::Result<CompleteMultipartUploadResult> CompleteMultipartUpload(std::string_view bucket, std::string_view object,
                                                                      std::string_view uploadId, const Body& body,
                                                                      const CompleteMultipartUploadArgs* args) {
    // The body is sent as the caller built it, while args travels beside it as a separate record.
    // CompleteMultipartUploadFromStruct is the form that derives the parts list from args, which
    // keeps the two from disagreeing.
    return api::CompleteMultipartUpload(*this, bucket, object, uploadId, &body, args);
  }
  // The body is {"parts":[{"partNumber":1,"eTag":"..."},...]} of args in
  // its order; UserMeta, Process and ContentCrc32 go as headers.
  base::Result<CompleteMultipartUploadResult> CompleteMultipartUploadFromStruct(
      std::string_view bucket, std::string_view object, std::string_view uploadId,
      const CompleteMultipartUploadArgs& args);
  // The other way to end an upload, used in place of completing it and needing the same upload id.
  // A caller driving the parts by hand has to make this call itself when it gives up.
  base::Status AbortMultipartUpload(std::string_view bucket, std::string_view object, std::string_view uploadId) {
    return api::AbortMultipartUpload(*this, bucket, object, uploadId);
  }
  base::Result<ListPartsResult> ListParts(std::string_view bucket, std::string_view object, std::string_view uploadId,
                                          const ListPartsArgs* args) {
    return api::ListParts(*this, bucket, object, uploadId, args);
  }
  base::Result<ListPartsResult> BasicListParts(std::string_view bucket, std::string_view object,
                                               std::string_view uploadId) {
    return api::ListParts(*this, bucket, object, uploadId, nullptr);
  }
  base::Result<ListMultipartUploadsResult> ListMultipartUploads(std::string_view bucket,
                                                                const ListMultipartUploadsArgs* args) {
    return api::ListMultipartUploads(*this, bucket, args);
  }
  base::Result<ListMultipartUploadsResult> BasicListMultipartUploads(std::string_view bucket) {
    // Without an argument record the caller has no say in the listing; use ListMultipartUploads
    // when it must be steered.
    return api::ListMultipartUploads(*this, bucket, nullptr);
  }

  // ---- presigned URLs ----
  std::string GeneratePresignedUrl(std::string_view bucket, std::string_view object, std::int64_t expireInSeconds,
                                   std::string_view method, const StringMap* headers, const StringMap* params);
  std::string BasicGeneratePresignedUrl(std::string_view bucket, std::string_view object,
                                        std::int64_t expireInSeconds) {
    // The result is a bare string, not a base::Result, so this call has no error for the caller to
    // test.
    return GeneratePresignedUrl(bucket, object, expireInSeconds, "", nullptr, nullptr);
  }

  // ---- composite transfers ----
  // Up to MaxParallel part or range requests at once, each aborted when no
  // byte moves for the connection time-out the call found (the super-file
  // calls set the overall time-out to none for their length and restore
  // it). A failure cancels the requests still running and is returned once
  // every task has ended: nothing outlives the call.
  base::Status UploadSuperFile(std::string_view bucket, std::string_view object, const std::string& fileName,
                               std::string storageClass);
  // A range must come back as 206 from its start (200 only when it is the
  // whole object) with exactly its length; a failed download removes the
  // file.
  base::Status DownloadSuperFile(std::string_view bucket, std::string_view object, const std::string& fileName);
  // Its limit rule gives at most one byte more than the rounded-up division of UploadSuperFile,
  // yet alignment can turn that byte into a whole MiB. For 136,314,880,000 bytes, which is 10,000
  // parts of 13 MiB, UploadSuperFile settles on 13 MiB, while here 13,631,489 aligns to 14 MiB and
  // gives 9,286 parts. The two calculations are therefore not interchangeable.
  base::Result<CompleteMultipartUploadResult> ParallelUpload(std::string_view bucket, std::string_view object,
                                                             const std::string& filename, std::string_view contentType,
                                                             const InitiateMultipartUploadArgs* args);
  // Copies in ranges of DEFAULT_MULTIPART_SIZE, each conditional on the
  // source's ETag; srcClient (or this client) reads the source's metadata.
  base::Result<CompleteMultipartUploadResult> ParallelCopy(std::string_view srcBucketName,
                                                           std::string_view srcObjectName,
                                                           std::string_view destBucketName,
                                                           std::string_view destObjectName,
                                                           const MultiCopyObjectArgs* args, Client* srcClient);
};

// A client over config with the default parallelism and part size.
Client NewClient(tvc::TvcClientConfiguration config, std::shared_ptr<const auth::Signer> signer = nullptr);

}  // namespace tvcsdk::kiv
