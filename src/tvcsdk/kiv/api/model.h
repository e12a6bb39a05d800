/*
 * Holds plain data carriers with no behaviour of their own: an operation takes an Args record and
 * hands back a Result record. Where a record has Fields(), JSONBody can turn it into a request
 * body and SendForJSON can fill it from an answer, going down into nested records through their
 * own Fields(). Records without Fields() have to be moved to and from headers or query parameters
 * by the operation's code. A member added to a JSON record therefore needs an entry in Fields() as
 * well, or it does not travel. Nested records stand before the ones that hold them, because
 * members held by value need a complete type.
 */
#pragma once

// The argument and result records of the object-storage operations. Records
// that travel as JSON describe their keys with Wire(); "-" marks a field
// that never goes into the JSON (it is sent as a header instead).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "tvcsdk/http/request.h"

namespace tvcsdk::kiv::api {

using base::Field;
using StringMap = std::map<std::string, std::string>;

// ---- shared ----

struct OwnerType {
  std::string Id, DisplayName;
  // Ties each member to its JSON key through a member pointer. The key is spelled out in Wire(),
  // so renaming a member does not change what goes over the wire.
  static constexpr auto Fields() {
    return std::tuple{Field("Id", &OwnerType::Id).Wire("id"),
                      Field("DisplayName", &OwnerType::DisplayName).Wire("displayName")};
  }
};

// The owner as GetBucketAclResult carries it: an id alone, so it is kept apart from OwnerType with
// its display name.
struct AclOwnerType {
  std::string Id;
  // Even a single field is returned as a tuple, so the codec can walk small and large records
  // alike.
  static constexpr auto Fields() { return std::tuple{Field("Id", &AclOwnerType::Id).Wire("id")}; }
};

// One entry of CommonPrefixes in both the object and the upload listing. Each prefix is an object
// of its own, as in {"prefix":"a/"}, not a bare string.
struct PrefixType {
  std::string Prefix;
  static constexpr auto Fields() { return std::tuple{Field("Prefix", &PrefixType::Prefix).Wire("prefix")}; }
};

// ---- multipart ----

struct InitiateMultipartUploadArgs {
  // There is no Fields() here, so these values do not reach a JSON body; a new member needs code
  // in the operation that sends it.
  std::string CacheControl, ContentDisposition, Expires, StorageClass;
};

// ListPartsResult returns the same three values under the same keys, so the two answers can be
// matched by uploadId.
struct InitiateMultipartUploadResult {
  std::string Bucket, Key, UploadId;
  static constexpr auto Fields() {
    return std::tuple{Field("Bucket", &InitiateMultipartUploadResult::Bucket).Wire("bucket"),
                      Field("Key", &InitiateMultipartUploadResult::Key).Wire("key"),
                      Field("UploadId", &InitiateMultipartUploadResult::UploadId).Wire("uploadId")};
  }
};

// Checksums are passed as ready text, and nothing here computes them. Left empty they count as not
// given, since setOptionalNullHeaders skips empty values.
struct UploadPartArgs {
  std::string ContentMD5, ContentSha256, ContentCrc32;
};

// Each member has a counterpart among the x-tvc-copy-source headers that setOptionalNullHeaders
// lets through: the range and the four conditions. The values are text and are not parsed here.
struct UploadPartCopyArgs {
  std::string SourceRange, IfMatch, IfNoneMatch, IfModifiedSince, IfUnmodifiedSince;
};

// The JSON key is "eTag", with a capital T, while the response header is "Etag"; the two spellings
// are not interchangeable.
struct CopyObjectResult {
  std::string LastModified, ETag;
  static constexpr auto Fields() {
    return std::tuple{Field("LastModified", &CopyObjectResult::LastModified).Wire("lastModified"),
                      Field("ETag", &CopyObjectResult::ETag).Wire("eTag")};
  }
};

// One part in the list that completes an upload.
struct UploadInfoType {
  // The initialiser matters: without it a default-made record would hold an indeterminate number.
  std::int64_t PartNumber = 0;
  std::string ETag;
  static constexpr auto Fields() {
    return std::tuple{Field("PartNumber", &UploadInfoType::PartNumber).Wire("partNumber"),
                      Field("ETag", &UploadInfoType::ETag).Wire("eTag")};
  }
};

// Only the parts go into the body, as in {"parts":[{"partNumber":1,"eTag":"x"}]}. The other three
// members are marked "-" and have to be put into the request separately, or they are lost without
// an error.
struct CompleteMultipartUploadArgs {
  std::vector<UploadInfoType> Parts;
  StringMap UserMeta;
  std::string Process, ContentCrc32;
  static constexpr auto Fields() {
    return std::tuple{Field("Parts", &CompleteMultipartUploadArgs::Parts).Wire("parts"),
                      Field("UserMeta", &CompleteMultipartUploadArgs::UserMeta).Wire("-"),
                      Field("Process", &CompleteMultipartUploadArgs::Process).Wire("-"),
                      Field("ContentCrc32", &CompleteMultipartUploadArgs::ContentCrc32).Wire("-")};
  }
};

// Decoding the answer leaves ContentCrc32 empty. It has to be filled afterwards from the response
// that SendForJSON leaves with its caller.
struct CompleteMultipartUploadResult {
  std::string Location, Bucket, Key, ETag;
  std::string ContentCrc32;  // from the response header
  static constexpr auto Fields() {
    return std::tuple{Field("Location", &CompleteMultipartUploadResult::Location).Wire("location"),
                      Field("Bucket", &CompleteMultipartUploadResult::Bucket).Wire("bucket"),
                      Field("Key", &CompleteMultipartUploadResult::Key).Wire("key"),
                      Field("ETag", &CompleteMultipartUploadResult::ETag).Wire("eTag"),
                      Field("ContentCrc32", &CompleteMultipartUploadResult::ContentCrc32).Wire("-")};
  }
};

// The marker is text here but a number in ListPartsResult, so passing on a NextPartNumberMarker of
// 100 means writing it as "100".
struct ListPartsArgs {
  std::int64_t MaxParts = 0;
  std::string PartNumberMarker;
};

// Carries the partNumber and eTag that UploadInfoType needs, so a completion list can be built
// from a listing by copying these two members.
struct ListPartType {
  std::int64_t PartNumber = 0;
  std::string LastModified, ETag;
  // Sizes are 64-bit, because a count of bytes can pass the range of a 32-bit integer.
  std::int64_t Size = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("PartNumber", &ListPartType::PartNumber).Wire("partNumber"),
                      Field("LastModified", &ListPartType::LastModified).Wire("lastModified"),
                      Field("ETag", &ListPartType::ETag).Wire("eTag"), Field("Size", &ListPartType::Size).Wire("size")};
  }
};

// One page of parts. Owner and each entry of Parts are records too and bring their own key lists.
struct ListPartsResult {
  std::string Bucket, Key, UploadId, Initiated;
  OwnerType Owner;
  std::string StorageClass;
  // While IsTruncated is true more parts remain, and NextPartNumberMarker says where the next page
  // begins.
  std::int64_t PartNumberMarker = 0, NextPartNumberMarker = 0, MaxParts = 0;
  bool IsTruncated = false;
  std::vector<ListPartType> Parts;
  static constexpr auto Fields() {
    using R = ListPartsResult;
    return std::tuple{Field("Bucket", &R::Bucket).Wire("bucket"),
                      Field("Key", &R::Key).Wire("key"),
                      Field("UploadId", &R::UploadId).Wire("uploadId"),
                      Field("Initiated", &R::Initiated).Wire("initiated"),
                      Field("Owner", &R::Owner).Wire("owner"),
                      Field("StorageClass", &R::StorageClass).Wire("storageClass"),
                      Field("PartNumberMarker", &R::PartNumberMarker).Wire("partNumberMarker"),
                      Field("NextPartNumberMarker", &R::NextPartNumberMarker).Wire("nextPartNumberMarker"),
                      Field("MaxParts", &R::MaxParts).Wire("maxParts"),
                      Field("IsTruncated", &R::IsTruncated).Wire("isTruncated"),
                      Field("Parts", &R::Parts).Wire("parts")};
  }
};

// KeyMarker has the same type as NextKeyMarker in the result, so the next page needs no
// conversion, unlike the listing of parts.
struct ListMultipartUploadsArgs {
  std::string Delimiter, KeyMarker;
  std::int64_t MaxUploads = 0;
  std::string Prefix;
};

// One unfinished upload in the listing. Key alone need not be unique, since one key can have
// several uploads, so UploadId is needed to tell them apart.
struct ListMultipartUploadsType {
  std::string Key, UploadId;
  OwnerType Owner;
  std::string Initiated, StorageClass;
  static constexpr auto Fields() {
    using R = ListMultipartUploadsType;
    return std::tuple{Field("Key", &R::Key).Wire("key"), Field("UploadId", &R::UploadId).Wire("uploadId"),
                      Field("Owner", &R::Owner).Wire("owner"), Field("Initiated", &R::Initiated).Wire("initiated"),
                      Field("StorageClass", &R::StorageClass).Wire("storageClass,omitempty")};
  }
};

// One page of uploads; KeyMarker, MaxUploads, Prefix and Delimiter match members of the arguments,
// while NextKeyMarker feeds the following call.
struct ListMultipartUploadsResult {
  std::string Bucket;
  std::vector<PrefixType> CommonPrefixes;
  std::string Delimiter, Prefix;
  bool IsTruncated = false;
  std::string KeyMarker;
  std::int64_t MaxUploads = 0;
  std::string NextKeyMarker;
  std::vector<ListMultipartUploadsType> Uploads;
  static constexpr auto Fields() {
    using R = ListMultipartUploadsResult;
    return std::tuple{Field("Bucket", &R::Bucket).Wire("bucket"),
                      Field("CommonPrefixes", &R::CommonPrefixes).Wire("commonPrefixes"),
                      Field("Delimiter", &R::Delimiter).Wire("delimiter"),
                      Field("Prefix", &R::Prefix).Wire("prefix"),
                      Field("IsTruncated", &R::IsTruncated).Wire("isTruncated"),
                      Field("KeyMarker", &R::KeyMarker).Wire("keyMarker"),
                      Field("MaxUploads", &R::MaxUploads).Wire("maxUploads"),
                      Field("NextKeyMarker", &R::NextKeyMarker).Wire("nextKeyMarker"),
                      Field("Uploads", &R::Uploads).Wire("uploads")};
  }
};

// ---- objects ----

struct PutObjectArgs {
  // Without Fields() nothing here is written as JSON, which leaves the request body free for the
  // object's own bytes.
  std::string CacheControl, ContentDisposition, ContentMD5, ContentType;
  std::int64_t ContentLength = 0;
  std::string Expires;
  // Keys are given without a prefix: setUserMetadata turns "color" into the header
  // "x-tvc-meta-color".
  StringMap UserMeta;
  std::string ContentSha256, ContentCrc32, StorageClass, Process;
};

// Read from response headers, never from JSON.
struct ObjectMeta {
  // The header values stay text, dates included, except for the length below.
  std::string CacheControl, ContentDisposition, ContentEncoding;
  std::int64_t ContentLength = 0;
  std::string ContentRange, ContentType, ContentMD5, ContentSha256, ContentCrc32, Expires, LastModified, ETag;
  std::optional<StringMap> UserMeta;  // present only when such a header came
  // NextAppendOffset is kept as text here, although AppendObjectResult holds it as a number; code
  // that moves it between the two must convert.
  std::string StorageClass, NextAppendOffset, ObjectType, TvcRestore;
};

// Reuses the record that object reads fill, so metadata read from one object can be handed on to a
// copy.
struct CopyObjectArgs {
  // UserMeta inside is optional; an absent one corresponds to the null pointer that
  // setUserMetadata accepts as nothing to set.
  ObjectMeta Meta;
  // The directive is "copy" or "replace" in lower case, as validMetadataDirective checks; the
  // conditions are the same four as in UploadPartCopyArgs.
  std::string MetadataDirective, IfMatch, IfNoneMatch, IfModifiedSince, IfUnmodifiedSince;
};

// Copies of this record share one body stream, so reading through one copy moves the position for
// the others, and it should be closed by one owner.
struct GetObjectResult {
  ObjectMeta Meta;
  std::string ContentLanguage;
  http::BodyPtr Body;  // open; the caller closes it
  int StatusCode = 0;  // 200, or 206 for a range
};

// Holds metadata only; unlike GetObjectResult it leaves the caller no stream to close.
struct GetObjectMetaResult {
  ObjectMeta Meta;
};

// The NextAppendOffset of an AppendObjectResult has the type of Offset and can be passed on as it
// is.
struct AppendObjectArgs {
  // Starts at 0, the position for the first append to a new object.
  std::int64_t Offset = 0;
  std::string CacheControl, ContentDisposition, ContentMD5, ContentType, Expires;
  StringMap UserMeta;
  std::string ContentSha256, ContentCrc32, StorageClass;
};

// Has no Fields(), so SendForJSON cannot produce it; the operation sets the members itself and
// must convert the offset to a number.
struct AppendObjectResult {
  std::string ContentMD5;
  std::int64_t NextAppendOffset = 0;
  std::string ContentCrc32, ETag;
};

// validFetchMode accepts only "sync" and "async", and the storage class must be a key of
// VALID_STORAGE_CLASS_TYPE; this record checks neither.
struct FetchObjectArgs {
  std::string FetchMode, StorageClass;
};

// Code and Message are plain data of a decoded answer. SendForJSON does not turn them into an
// error, so a caller has to look at them.
struct FetchObjectResult {
  std::string Code, Message, RequestId, JobId;
  static constexpr auto Fields() {
    return std::tuple{Field("Code", &FetchObjectResult::Code).Wire("code"),
                      Field("Message", &FetchObjectResult::Message).Wire("message"),
                      Field("RequestId", &FetchObjectResult::RequestId).Wire("requestId"),
                      Field("JobId", &FetchObjectResult::JobId).Wire("jobId")};
  }
};

// The member names differ from the keys: CsvParams travels as "csv" and JsonParams as "json". Both
// are maps from text to text, so even a number or a flag among the parameters is given as a
// string.
struct SelectObjectInput {
  std::string CompressionType;
  StringMap CsvParams, JsonParams;
  static constexpr auto Fields() {
    return std::tuple{Field("CompressionType", &SelectObjectInput::CompressionType).Wire("compressionType"),
                      Field("CsvParams", &SelectObjectInput::CsvParams).Wire("csv"),
                      Field("JsonParams", &SelectObjectInput::JsonParams).Wire("json")};
  }
};

// Uses the same "csv" and "json" keys as the input side, but OutputHeader is a real boolean and
// defaults to false.
struct SelectObjectOutput {
  bool OutputHeader = false;
  StringMap CsvParams, JsonParams;
  static constexpr auto Fields() {
    return std::tuple{Field("OutputHeader", &SelectObjectOutput::OutputHeader).Wire("outputHeader"),
                      Field("CsvParams", &SelectObjectOutput::CsvParams).Wire("csv"),
                      Field("JsonParams", &SelectObjectOutput::JsonParams).Wire("json")};
  }
};

// Kept as a record inside an optional, so a request can tell progress switched off,
// {"enabled":false}, from progress not mentioned at all.
struct SelectObjectProgress {
  bool Enabled = false;
  static constexpr auto Fields() { return std::tuple{Field("Enabled", &SelectObjectProgress::Enabled).Wire("enabled")}; }
};

// The two strings are plain members and have no absent state, so an unset expression is an empty
// string, not null.
struct SelectObjectRequest {
  std::string Expression, ExpressionType;
  std::optional<SelectObjectInput> InputSerialization;    // absent: null
  std::optional<SelectObjectOutput> OutputSerialization;  // absent: null
  std::optional<SelectObjectProgress> RequestProgress;    // absent: null
  static constexpr auto Fields() {
    using R = SelectObjectRequest;
    return std::tuple{Field("Expression", &R::Expression).Wire("expression"),
                      Field("ExpressionType", &R::ExpressionType).Wire("expressionType"),
                      Field("InputSerialization", &R::InputSerialization).Wire("inputSerialization"),
                      Field("OutputSerialization", &R::OutputSerialization).Wire("outputSerialization"),
                      Field("RequestProgress", &R::RequestProgress).Wire("requestProgress")};
  }
};

// The request is wrapped once more in the body, as in {"selectRequest":{"expression":"..."}}.
// SelectType is marked "-", so the operation has to place it in the query.
struct SelectObjectArgs {
  std::string SelectType;  // a query parameter only
  std::optional<SelectObjectRequest> SelectRequest;
  static constexpr auto Fields() {
    return std::tuple{Field("SelectType", &SelectObjectArgs::SelectType).Wire("-"),
                      Field("SelectRequest", &SelectObjectArgs::SelectRequest).Wire("selectRequest")};
  }
};

// The answer is handed over as a raw stream and not decoded, so reading and interpreting it is
// left to the caller.
struct SelectObjectResult {
  http::BodyPtr Body;  // open; the caller closes it
};

// An object rather than a bare string, because the delete list is made of such entries.
struct DeleteObjectArgs {
  std::string Key;
  static constexpr auto Fields() { return std::tuple{Field("Key", &DeleteObjectArgs::Key).Wire("key")}; }
};

// Two keys give the body {"objects":[{"key":"a"},{"key":"b"}]}.
struct DeleteMultipleObjectsArgs {
  std::vector<DeleteObjectArgs> Objects;
  static constexpr auto Fields() {
    return std::tuple{Field("Objects", &DeleteMultipleObjectsArgs::Objects).Wire("objects")};
  }
};

// Reports on one key of a multiple delete, with the reason in Code and Message.
struct DeleteObjectResult {
  std::string Key, Code, Message;
  static constexpr auto Fields() {
    return std::tuple{Field("Key", &DeleteObjectResult::Key).Wire("key"),
                      Field("Code", &DeleteObjectResult::Code).Wire("code"),
                      Field("Message", &DeleteObjectResult::Message).Wire("message")};
  }
};

// A call can succeed as a whole and still list failures here, since SendForJSON does not inspect
// Errors. Callers must check that the list is empty.
struct DeleteMultipleObjectsResult {
  std::vector<DeleteObjectResult> Errors;
  static constexpr auto Fields() {
    return std::tuple{Field("Errors", &DeleteMultipleObjectsResult::Errors).Wire("errors")};
  }
};

// Wraps one id, so a grant's list reads [{"id":"u1"},{"id":"u2"}] rather than a list of strings.
struct GranteeType {
  std::string Id;
  static constexpr auto Fields() { return std::tuple{Field("Id", &GranteeType::Id).Wire("id")}; }
};

// Two separate lists, one for patterns and one for exact values; neither is marked omitempty.
struct AclRefererType {
  std::vector<std::string> StringLike, StringEquals;
  static constexpr auto Fields() {
    return std::tuple{Field("StringLike", &AclRefererType::StringLike).Wire("stringLike"),
                      Field("StringEquals", &AclRefererType::StringEquals).Wire("stringEquals")};
  }
};

// Referer is held by value and not as an optional, so a condition without referer rules still has
// a Referer record, with both lists empty.
struct AclCondType {
  std::vector<std::string> IpAddress;
  AclRefererType Referer;
  static constexpr auto Fields() {
    return std::tuple{Field("IpAddress", &AclCondType::IpAddress).Wire("ipAddress"),
                      Field("Referer", &AclCondType::Referer).Wire("referer")};
  }
};

// One entry of an access control list, shared by the object and bucket records. A change to its
// keys therefore affects reading and writing of both.
struct GrantType {
  std::vector<GranteeType> Grantee;
  // Resource and NotResource are marked omitempty so that the one left unset sends no key;
  // Permission has no such mark.
  std::vector<std::string> Permission, Resource, NotResource;
  AclCondType Condition;
  static constexpr auto Fields() {
    return std::tuple{Field("Grantee", &GrantType::Grantee).Wire("grantee"),
                      Field("Permission", &GrantType::Permission).Wire("permission"),
                      Field("Resource", &GrantType::Resource).Wire("resource,omitempty"),
                      Field("NotResource", &GrantType::NotResource).Wire("notResource,omitempty"),
                      Field("Condition", &GrantType::Condition).Wire("condition,omitempty")};
  }
};

// GetObjectAclResult below is the same type under another name, so a list that was read can be
// sent back unchanged, and a field added for one direction appears in the other.
struct PutObjectAclArgs {
  std::vector<GrantType> AccessControlList;
  static constexpr auto Fields() {
    return std::tuple{Field("AccessControlList", &PutObjectAclArgs::AccessControlList).Wire("accessControlList")};
  }
};
using GetObjectAclResult = PutObjectAclArgs;

// The tier is one of the names in VALID_RESTORE_TIER, in mixed case: "Standard" is a tier,
// "STANDARD" a storage class. RestoreDays is 0 until it is set.
struct ArchiveRestoreArgs {
  std::string RestoreTier;
  std::int64_t RestoreDays = 0;
};

// ---- buckets ----

struct BucketSummaryType {
  // CreationDate is kept as the text received; code that compares dates has to parse it first.
  std::string Name, Location, CreationDate;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &BucketSummaryType::Name).Wire("name"),
                      Field("Location", &BucketSummaryType::Location).Wire("location"),
                      Field("CreationDate", &BucketSummaryType::CreationDate).Wire("creationDate")};
  }
};

// There is no marker or truncation flag, unlike in ListObjectsResult, so the record cannot
// announce a further page.
struct ListBucketsResult {
  OwnerType Owner;
  std::vector<BucketSummaryType> Buckets;
  static constexpr auto Fields() {
    return std::tuple{Field("Owner", &ListBucketsResult::Owner).Wire("owner"),
                      Field("Buckets", &ListBucketsResult::Buckets).Wire("buckets")};
  }
};

// Marker and the result's NextMarker are both text, so one page's NextMarker goes straight into
// the next call.
struct ListObjectsArgs {
  std::string Delimiter, Marker;
  // 0 stands for a limit that has not been set.
  std::int64_t MaxKeys = 0;
  std::string Prefix;
};

// A listing entry with a fixed set of values; the fuller ObjectMeta comes from the headers of a
// request for the single object.
struct ObjectSummaryType {
  std::string Key, LastModified, ETag;
  std::int64_t Size = 0;
  std::string StorageClass;
  OwnerType Owner;
  static constexpr auto Fields() {
    using R = ObjectSummaryType;
    return std::tuple{Field("Key", &R::Key).Wire("key"), Field("LastModified", &R::LastModified).Wire("lastModified"),
                      Field("ETag", &R::ETag).Wire("eTag"), Field("Size", &R::Size).Wire("size"),
                      Field("StorageClass", &R::StorageClass).Wire("storageClass"),
                      Field("Owner", &R::Owner).Wire("owner")};
  }
};

// One page of a listing: Contents holds objects and CommonPrefixes holds grouped names, so a
// caller that wants both must walk both lists.
struct ListObjectsResult {
  // NextMarker is the one key here marked omitempty, so it may be missing from the JSON;
  // IsTruncated is the field that tells whether to go on.
  std::string Name, Prefix, Delimiter, Marker, NextMarker;
  std::int64_t MaxKeys = 0;
  bool IsTruncated = false;
  std::vector<ObjectSummaryType> Contents;
  std::vector<PrefixType> CommonPrefixes;
  static constexpr auto Fields() {
    using R = ListObjectsResult;
    return std::tuple{Field("Name", &R::Name).Wire("name"),
                      Field("Prefix", &R::Prefix).Wire("prefix"),
                      Field("Delimiter", &R::Delimiter).Wire("delimiter"),
                      Field("Marker", &R::Marker).Wire("marker"),
                      Field("NextMarker", &R::NextMarker).Wire("nextMarker,omitempty"),
                      Field("MaxKeys", &R::MaxKeys).Wire("maxKeys"),
                      Field("IsTruncated", &R::IsTruncated).Wire("isTruncated"),
                      Field("Contents", &R::Contents).Wire("contents"),
                      Field("CommonPrefixes", &R::CommonPrefixes).Wire("commonPrefixes")};
  }
};

// The answer is an object with one key, {"locationConstraint":"x"}, so it needs a record of its
// own.
struct LocationType {
  std::string LocationConstraint;
  static constexpr auto Fields() {
    return std::tuple{Field("LocationConstraint", &LocationType::LocationConstraint).Wire("locationConstraint")};
  }
};

// Has the shape of PutObjectAclArgs but is a distinct type, so the compiler keeps bucket and
// object lists from being mixed up.
struct PutBucketAclArgs {
  std::vector<GrantType> AccessControlList;
  static constexpr auto Fields() {
    return std::tuple{Field("AccessControlList", &PutBucketAclArgs::AccessControlList).Wire("accessControlList")};
  }
};

// Adds the owner to the list, so it cannot be an alias of the arguments. To write a list back,
// move AccessControlList into a PutBucketAclArgs.
struct GetBucketAclResult {
  std::vector<GrantType> AccessControlList;
  AclOwnerType Owner;
  static constexpr auto Fields() {
    return std::tuple{Field("AccessControlList", &GetBucketAclResult::AccessControlList).Wire("accessControlList"),
                      Field("Owner", &GetBucketAclResult::Owner).Wire("owner")};
  }
};

// Has no Status member, so the arguments cannot carry the state that GetBucketLoggingResult
// reports.
struct PutBucketLoggingArgs {
  std::string TargetBucket, TargetPrefix;
  static constexpr auto Fields() {
    return std::tuple{Field("TargetBucket", &PutBucketLoggingArgs::TargetBucket).Wire("targetBucket"),
                      Field("TargetPrefix", &PutBucketLoggingArgs::TargetPrefix).Wire("targetPrefix")};
  }
};

// Repeats the keys of the arguments and adds Status, which makes it a type of its own.
struct GetBucketLoggingResult {
  std::string Status, TargetBucket, TargetPrefix;
  static constexpr auto Fields() {
    return std::tuple{Field("Status", &GetBucketLoggingResult::Status).Wire("status"),
                      Field("TargetBucket", &GetBucketLoggingResult::TargetBucket).Wire("targetBucket"),
                      Field("TargetPrefix", &GetBucketLoggingResult::TargetPrefix).Wire("targetPrefix")};
  }
};

// The bound is text and is not parsed or checked here.
struct LifecycleConditionTimeType {
  std::string DateGreaterThan;
  static constexpr auto Fields() {
    return std::tuple{Field("DateGreaterThan", &LifecycleConditionTimeType::DateGreaterThan).Wire("dateGreaterThan")};
  }
};

// Only adds a level of nesting, so a rule's condition reads {"time":{"dateGreaterThan":"..."}}.
struct LifecycleConditionType {
  LifecycleConditionTimeType Time;
  static constexpr auto Fields() { return std::tuple{Field("Time", &LifecycleConditionType::Time).Wire("time")}; }
};

// StorageClass is marked omitempty, as an action may have no target class; Name is not.
struct LifecycleActionType {
  std::string Name, StorageClass;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &LifecycleActionType::Name).Wire("name"),
                      Field("StorageClass", &LifecycleActionType::StorageClass).Wire("storageClass,omitempty")};
  }
};

// One lifecycle rule. Condition and Action are single values, so a second action on the same
// resources needs a second rule.
struct LifecycleRuleType {
  std::string Id, Status;
  std::vector<std::string> Resource;
  LifecycleConditionType Condition;
  LifecycleActionType Action;
  static constexpr auto Fields() {
    using R = LifecycleRuleType;
    return std::tuple{Field("Id", &R::Id).Wire("id"), Field("Status", &R::Status).Wire("status"),
                      Field("Resource", &R::Resource).Wire("resource"),
                      Field("Condition", &R::Condition).Wire("condition"), Field("Action", &R::Action).Wire("action")};
  }
};

// The key is the singular "rule" although it holds a list; changing it to a plural would break
// decoding.
struct GetBucketLifecycleResult {
  std::vector<LifecycleRuleType> Rule;
  static constexpr auto Fields() { return std::tuple{Field("Rule", &GetBucketLifecycleResult::Rule).Wire("rule")}; }
};

// Carries a storage class in a JSON body, whereas SetStorageClass sends one as a header. The
// record does not check the value.
struct StorageClassType {
  std::string StorageClass;
  static constexpr auto Fields() {
    return std::tuple{Field("StorageClass", &StorageClassType::StorageClass).Wire("storageClass")};
  }
};

// The algorithm is free text here, with no list of accepted names to check it against.
struct BucketEncryptionType {
  std::string EncryptionAlgorithm;
  static constexpr auto Fields() {
    return std::tuple{Field("EncryptionAlgorithm", &BucketEncryptionType::EncryptionAlgorithm).Wire("encryptionAlgorithm")};
  }
};

// Serves both Destination and ReplicateHistory in the replication rule. Both keys are marked
// omitempty, so setting only the bucket gives {"bucket":"b"}.
struct BucketReplicationDescriptor {
  std::string Bucket, StorageClass;
  static constexpr auto Fields() {
    return std::tuple{Field("Bucket", &BucketReplicationDescriptor::Bucket).Wire("bucket,omitempty"),
                      Field("StorageClass", &BucketReplicationDescriptor::StorageClass).Wire("storageClass,omitempty")};
  }
};

// The alias after this record uses the same type for reading, so a rule that was read can be
// changed and sent back.
struct PutBucketReplicationArgs {
  std::string Id, Status;
  std::vector<std::string> Resource;
  // A string and not a boolean, so the value is written to JSON in quotes.
  std::string ReplicateDeletes;
  // Optional and marked omitempty, so an absent descriptor leaves its key out; the optionals of
  // SelectObjectRequest, without the mark, are written as null.
  std::optional<BucketReplicationDescriptor> Destination, ReplicateHistory;
  static constexpr auto Fields() {
    using R = PutBucketReplicationArgs;
    return std::tuple{Field("Id", &R::Id).Wire("id"),
                      Field("Status", &R::Status).Wire("status"),
                      Field("Resource", &R::Resource).Wire("resource"),
                      Field("ReplicateDeletes", &R::ReplicateDeletes).Wire("replicateDeletes"),
                      Field("Destination", &R::Destination).Wire("destination,omitempty"),
                      Field("ReplicateHistory", &R::ReplicateHistory).Wire("replicateHistory,omitempty")};
  }
};
using GetBucketReplicationResult = PutBucketReplicationArgs;

// Read only, with no matching arguments record. The percentage is a double, so a fraction of a
// percent is not lost, and it starts at 0.
struct GetBucketReplicationProgressResult {
  std::string Status;
  double HistoryReplicationPercent = 0;
  std::string LatestReplicationTime;
  static constexpr auto Fields() {
    using R = GetBucketReplicationProgressResult;
    return std::tuple{Field("Status", &R::Status).Wire("status"),
                      Field("HistoryReplicationPercent", &R::HistoryReplicationPercent).Wire("historyReplicationPercent"),
                      Field("LatestReplicationTime", &R::LatestReplicationTime).Wire("latestReplicationTime")};
  }
};

// Also the type of the read result through the alias below, so both directions share the keys
// "index" and "notFound".
struct PutBucketStaticWebsiteArgs {
  std::string Index, NotFound;
  static constexpr auto Fields() {
    return std::tuple{Field("Index", &PutBucketStaticWebsiteArgs::Index).Wire("index"),
                      Field("NotFound", &PutBucketStaticWebsiteArgs::NotFound).Wire("notFound")};
  }
};
using GetBucketStaticWebsiteResult = PutBucketStaticWebsiteArgs;

// One CORS rule. Origins and methods have plain keys, while the other three members are marked
// omitempty and may be left unset.
struct BucketCORSType {
  std::vector<std::string> AllowedOrigins, AllowedMethods, AllowedHeaders, AllowedExposeHeaders;
  // By the usual meaning of omitempty 0 counts as empty, so a deliberate 0 and an unset age look
  // the same in the JSON.
  std::int64_t MaxAgeSeconds = 0;
  static constexpr auto Fields() {
    using R = BucketCORSType;
    return std::tuple{Field("AllowedOrigins", &R::AllowedOrigins).Wire("allowedOrigins"),
                      Field("AllowedMethods", &R::AllowedMethods).Wire("allowedMethods"),
                      Field("AllowedHeaders", &R::AllowedHeaders).Wire("allowedHeaders,omitempty"),
                      Field("AllowedExposeHeaders", &R::AllowedExposeHeaders).Wire("allowedExposeHeaders,omitempty"),
                      Field("MaxAgeSeconds", &R::MaxAgeSeconds).Wire("maxAgeSeconds,omitempty")};
  }
};

// Wraps the rules in one object, {"corsConfiguration":[...]}, and serves as the read result too.
struct PutBucketCorsArgs {
  std::vector<BucketCORSType> CorsConfiguration;
  static constexpr auto Fields() {
    return std::tuple{Field("CorsConfiguration", &PutBucketCorsArgs::CorsConfiguration).Wire("corsConfiguration")};
  }
};
using GetBucketCorsResult = PutBucketCorsArgs;

// Holds only the list of protected resources, under the key "resource", which is singular here as
// in the lifecycle and replication rules.
struct CopyrightProtectionType {
  std::vector<std::string> Resource;
  static constexpr auto Fields() { return std::tuple{Field("Resource", &CopyrightProtectionType::Resource).Wire("resource")}; }
};

// Used for reading as well through the alias below, so an answer can be sent back as a request
// without copying members.
struct PutBucketTrashReq {
  std::string TrashDir;
  static constexpr auto Fields() { return std::tuple{Field("TrashDir", &PutBucketTrashReq::TrashDir).Wire("trashDir")}; }
};
using GetBucketTrashResult = PutBucketTrashReq;

// One receiver inside a notification. XVars is a single string and goes out as such; it is not
// treated as nested JSON.
struct PutBucketNotificationAppsSt {
  std::string Id, EventUrl, XVars;
  static constexpr auto Fields() {
    return std::tuple{Field("Id", &PutBucketNotificationAppsSt::Id).Wire("id"),
                      Field("EventUrl", &PutBucketNotificationAppsSt::EventUrl).Wire("eventUrl"),
                      Field("XVars", &PutBucketNotificationAppsSt::XVars).Wire("xVars")};
  }
};

// One notification rule. Its keys "resources" and "events" are plural, unlike the "resource" of
// the other rule records, so copying a key list from those would not fit.
struct PutBucketNotificationSt {
  std::string Id, Name, AppId, Status;
  std::vector<std::string> Resources, Events;
  std::vector<PutBucketNotificationAppsSt> Apps;
  static constexpr auto Fields() {
    using R = PutBucketNotificationSt;
    return std::tuple{Field("Id", &R::Id).Wire("id"),         Field("Name", &R::Name).Wire("name"),
                      Field("AppId", &R::AppId).Wire("appId"), Field("Status", &R::Status).Wire("status"),
                      Field("Resources", &R::Resources).Wire("resources"), Field("Events", &R::Events).Wire("events"),
                      Field("Apps", &R::Apps).Wire("apps")};
  }
};

// The body holds a list, {"notifications":[...]}, so several rules travel in one request.
struct PutBucketNotificationReq {
  std::vector<PutBucketNotificationSt> Notifications;
  static constexpr auto Fields() {
    return std::tuple{Field("Notifications", &PutBucketNotificationReq::Notifications).Wire("notifications")};
  }
};

}  // namespace tvcsdk::kiv::api
