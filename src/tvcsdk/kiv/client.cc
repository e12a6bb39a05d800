#include "tvcsdk/kiv/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/format.h"
#include "keelson/common/file/file.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace tvcsdk::kiv {

namespace {

template <class T>
base::Result<Body> StructBody(const T& args) {
  return tvc::NewBodyFromBytes(ToJSONText(args));
}

std::string Source(std::string_view bucket, std::string_view object) {
  return base::Sprintf("/%s/%s", bucket, object);
}

}  // namespace

Client NewClient(tvc::TvcClientConfiguration config, std::shared_ptr<const auth::Signer> signer) {
  return Client(std::shared_ptr<tvc::TvcClient>(tvc::NewTvcClient(std::move(config), std::move(signer))));
}

base::Result<ListObjectsResult> Client::SimpleListObjects(std::string_view bucket, std::string prefix,
                                                          std::int64_t maxKeys, std::string marker,
                                                          std::string delimiter) {
  const ListObjectsArgs args{std::move(delimiter), std::move(marker), maxKeys, std::move(prefix)};
  return api::ListObjects(*this, bucket, &args);
}

base::Result<bool> Client::DoesBucketExist(std::string_view bucket) {
  auto st = api::HeadBucket(*this, bucket);
  if (st) return true;
  if (const auto* se = st.error().Detail<tvc::TvcServiceError>()) {
    if (se->StatusCode == 403) return true;
    if (se->StatusCode == 404) return false;
  }
  return base::Unexpected(st.error());
}

#define SKERRY_BODY_OR_RETURN(var, make)                                \
  auto var##_made = (make);                                             \
  if (!var##_made) return base::Unexpected(var##_made.error());         \
  const Body& var = *var##_made

base::Status Client::PutBucketAclFromFile(std::string_view bucket, const std::string& aclFile) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromFile(aclFile));
  return api::PutBucketAcl(*this, bucket, "", &body);
}
base::Status Client::PutBucketAclFromString(std::string_view bucket, std::string aclString) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(aclString)));
  return api::PutBucketAcl(*this, bucket, "", &body);
}
base::Status Client::PutBucketAclFromStruct(std::string_view bucket, const PutBucketAclArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::PutBucketAcl(*this, bucket, "", &body);
}
base::Status Client::PutBucketLoggingFromString(std::string_view bucket, std::string text) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(text)));
  return api::PutBucketLogging(*this, bucket, &body);
}
base::Status Client::PutBucketLoggingFromStruct(std::string_view bucket, const PutBucketLoggingArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::PutBucketLogging(*this, bucket, &body);
}
base::Status Client::PutBucketLifecycleFromString(std::string_view bucket, std::string text) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(text)));
  return api::PutBucketLifecycle(*this, bucket, &body);
}
base::Status Client::PutBucketReplicationFromFile(std::string_view bucket, const std::string& confFile) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromFile(confFile));
  return api::PutBucketReplication(*this, bucket, &body);
}
base::Status Client::PutBucketReplicationFromString(std::string_view bucket, std::string text) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(text)));
  return api::PutBucketReplication(*this, bucket, &body);
}
base::Status Client::PutBucketReplicationFromStruct(std::string_view bucket, const PutBucketReplicationArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::PutBucketReplication(*this, bucket, &body);
}
base::Status Client::PutBucketStaticWebsiteFromString(std::string_view bucket, std::string json) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(json)));
  return api::PutBucketStaticWebsite(*this, bucket, &body);
}
base::Status Client::PutBucketStaticWebsiteFromStruct(std::string_view bucket, const PutBucketStaticWebsiteArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::PutBucketStaticWebsite(*this, bucket, &body);
}
base::Status Client::PutBucketCorsFromFile(std::string_view bucket, const std::string& fileName) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromFile(fileName));
  return api::PutBucketCors(*this, bucket, &body);
}
base::Status Client::PutBucketCorsFromString(std::string_view bucket, std::string json) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(json)));
  return api::PutBucketCors(*this, bucket, &body);
}
base::Status Client::PutBucketCorsFromStruct(std::string_view bucket, const PutBucketCorsArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::PutBucketCors(*this, bucket, &body);
}

base::Result<std::string> Client::PutObjectFromBytes(std::string_view bucket, std::string_view object,
                                                     std::string bytes, const PutObjectArgs* args) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromBytes(std::move(bytes)));
  return api::PutObject(*this, bucket, object, &body, args);
}
base::Result<std::string> Client::PutObjectFromString(std::string_view bucket, std::string_view object,
                                                      std::string content, const PutObjectArgs* args) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(content)));
  return api::PutObject(*this, bucket, object, &body, args);
}
base::Result<std::string> Client::PutObjectFromFile(std::string_view bucket, std::string_view object,
                                                    const std::string& fileName, const PutObjectArgs* args) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromFile(fileName));
  return api::PutObject(*this, bucket, object, &body, args);
}

base::Result<CopyObjectResult> Client::CopyObject(std::string_view bucket, std::string_view object,
                                                  std::string_view srcBucket, std::string_view srcObject,
                                                  const CopyObjectArgs* args) {
  return api::CopyObject(*this, bucket, object, Source(srcBucket, srcObject), args);
}

base::Status Client::BasicGetObjectToFile(std::string_view bucket, std::string_view object,
                                          const std::string& filePath) {
  auto got = api::GetObject(*this, bucket, object, nullptr, {});
  if (!got) return base::Unexpected(got.error());
  const http::BodyPtr body = got->Body;
  struct Closer {
    http::BodyPtr b;
    ~Closer() {
      if (b) b->Close();
    }
  } closer{body};
  const int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::FileMode(0644));
  if (fd < 0) return base::Unexpected(platform::SysError("open", filePath, errno));
  keelson::common::file::File file(fd, filePath);
  const auto write_all = [&](const char* p, std::size_t n) -> base::Status {
    while (n > 0) {
      const ssize_t w = ::write(file.Fd(), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Unexpected(platform::SysError("write", filePath, errno));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  };
  std::int64_t left = got->Meta.ContentLength;
  std::array<char, 32 * 1024> chunk;
  while (left > 0) {
    if (!body) return base::Unexpected(base::ErrEOF());
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, chunk.size()));
    base::IoResult r = body->Read(std::span<char>(chunk.data(), want));
    if (r.n > 0) {
      if (auto w = write_all(chunk.data(), r.n); !w) return w;
      left -= static_cast<std::int64_t>(r.n);
    }
    if (r.n == 0 && !r.err) return base::Unexpected(base::ErrEOF());
    if (r.err && left > 0) {
      return base::Unexpected(*r.err);
    }
  }
  return file.Close();
}

base::Result<AppendObjectResult> Client::SimpleAppendObjectFromString(std::string_view bucket, std::string_view object,
                                                                      std::string content, std::int64_t offset) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(content)));
  return SimpleAppendObject(bucket, object, body, offset);
}
base::Result<AppendObjectResult> Client::SimpleAppendObjectFromFile(std::string_view bucket, std::string_view object,
                                                                    const std::string& filePath, std::int64_t offset) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromFile(filePath));
  return SimpleAppendObject(bucket, object, body, offset);
}

base::Result<DeleteMultipleObjectsResult> Client::DeleteMultipleObjectsFromString(std::string_view bucket,
                                                                                  std::string json) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(json)));
  return api::DeleteMultipleObjects(*this, bucket, &body);
}
base::Result<DeleteMultipleObjectsResult> Client::DeleteMultipleObjectsFromStruct(
    std::string_view bucket, const DeleteMultipleObjectsArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::DeleteMultipleObjects(*this, bucket, &body);
}
base::Result<DeleteMultipleObjectsResult> Client::DeleteMultipleObjectsFromKeyList(
    std::string_view bucket, const std::vector<std::string>& keys) {
  if (keys.empty()) return base::Unexpected("the key list to be deleted is empty");
  DeleteMultipleObjectsArgs args;
  args.Objects.reserve(keys.size());
  for (const auto& k : keys) args.Objects.push_back(DeleteObjectArgs{k});
  return DeleteMultipleObjectsFromStruct(bucket, args);
}

base::Status Client::RestoreObject(std::string_view bucket, std::string_view object, std::int64_t restoreDays,
                                   std::string restoreTier) {
  if (!VALID_RESTORE_TIER().contains(restoreTier)) return base::Unexpected("invalid restore tier");
  if (restoreDays <= 0) return base::Unexpected("invalid restore days");
  return api::RestoreObject(*this, bucket, object, ArchiveRestoreArgs{std::move(restoreTier), restoreDays});
}

base::Status Client::PutObjectAclFromFile(std::string_view bucket, std::string_view object,
                                          const std::string& aclFile) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromFile(aclFile));
  return api::PutObjectAcl(*this, bucket, object, "", &body, {}, {});
}
base::Status Client::PutObjectAclFromString(std::string_view bucket, std::string_view object, std::string aclString) {
  SKERRY_BODY_OR_RETURN(body, tvc::NewBodyFromString(std::move(aclString)));
  return api::PutObjectAcl(*this, bucket, object, "", &body, {}, {});
}
base::Status Client::PutObjectAclFromStruct(std::string_view bucket, std::string_view object,
                                            const PutObjectAclArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::PutObjectAcl(*this, bucket, object, "", &body, {}, {});
}

base::Result<CopyObjectResult> Client::UploadPartCopy(std::string_view bucket, std::string_view object,
                                                      std::string_view srcBucket, std::string_view srcObject,
                                                      std::string_view uploadId, int partNumber,
                                                      const UploadPartCopyArgs* args) {
  return api::UploadPartCopy(*this, bucket, object, Source(srcBucket, srcObject), partNumber, uploadId, args);
}

base::Result<CompleteMultipartUploadResult> Client::CompleteMultipartUploadFromStruct(
    std::string_view bucket, std::string_view object, std::string_view uploadId,
    const CompleteMultipartUploadArgs& args) {
  SKERRY_BODY_OR_RETURN(body, StructBody(args));
  return api::CompleteMultipartUpload(*this, bucket, object, uploadId, &body, &args);
}

std::string Client::GeneratePresignedUrl(std::string_view bucket, std::string_view object,
                                         std::int64_t expireInSeconds, std::string_view method,
                                         const StringMap* headers, const StringMap* params) {
  return api::GeneratePresignedUrl(GetTvcClientConfig(), TvcClient->Signer(), bucket, object, expireInSeconds, headers, method,
                                   params);
}

}  // namespace tvcsdk::kiv
