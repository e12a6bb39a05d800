/*
 * Pins the exact wording of paged-file errors and how they nest. The tests build records with
 * MakeError, wrap them in one another or around file-system errors, and compare the short and
 * verbose reports with literal strings. Others check that a kind is found through several wrappers
 * without being confused with a kind of another enum, and that a failed invariant throws
 * base::ProgrammingError with its formatted message.
 */
#include "pagevault/errors.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "pagevault/invariant/invariant.h"
#include "pagevault/txerr/txerr.h"
#include "pagevault/vfs/vfs.h"

namespace pagevault {
namespace {

TEST(ErrKind, TextsAndStrings) {
  EXPECT_EQ(ErrorText(ErrKind::InvalidMetaPage), "meta page invalid");
  EXPECT_EQ(ErrorText(ErrKind::TxReadOnly), "readonly transaction");
  EXPECT_EQ(ErrorText(ErrKind::endOfErrKind), "unknown error kind");
  // 99 lies past the last kind, so ErrorText clamps it to 16, while String below keeps the number
  // visible.
  EXPECT_EQ(ErrorText(static_cast<ErrKind>(99)), "unknown error kind");
  EXPECT_EQ(String(static_cast<ErrKind>(99)), "ErrKind(99)");
  EXPECT_EQ(String(ErrKind::NoError), "ErrKind(0)");
  EXPECT_EQ(String(ErrKind::endOfErrKind), "unknown error kind");
  EXPECT_EQ(String(ErrKind::OutOfMemory), "out of memory");
  EXPECT_EQ(base::Sprintf("%v", ErrKind::InvalidOp), "invalid operation");
}

TEST(ErrorCtx, RendersThePartsPresent) {
  errorCtx c("a");
  c.SetTx(7);
  c.SetPage(12);
  EXPECT_EQ(c.String(), "file='a' tx=7 page=12");
  errorCtx off;
  off.SetOffset(168);
  EXPECT_EQ(off.String(), "offset=168");
  EXPECT_EQ(errorCtx{}.String(), "");
}

base::Error invalidMagic() {
  return MakeError({.kind = ErrKind::InvalidMetaPage, .msg = "invalid magic number"});
}

TEST(Report, FailedOpenShortAndVerbose) {
  const base::Error e = MakeError(
      {.op = "pagevault/open", .cause = invalidMagic(), .ctx = FileCtx("q.dat"), .msg = "failed to open file"});
  // The short text stops at the outer message; the cause appears only in the verbose report.
  EXPECT_EQ(e.Text(), "pagevault/open: file='q.dat': failed to open file");
  EXPECT_EQ(txerr::Report(e, false), e.Text());
  EXPECT_EQ(txerr::Report(e, true),
            "pagevault/open: file='q.dat': failed to open file\n\tmeta page invalid: invalid magic number");
  EXPECT_EQ(base::Sprintf("%+v", txerr::Fmt{e}), txerr::Report(e, true));
  EXPECT_EQ(base::Sprintf("%v", txerr::Fmt{e}), e.Text());
  const ErrorInfo* info = InfoOf(e);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->op, "pagevault/open");
  // The outer record has no kind of its own, and the cause's kind is not copied up into it.
  EXPECT_FALSE(info->kind);
  // Pointer equality: InfoOf hands out the record held by the error, not a copy.
  EXPECT_EQ(e.Detail<ErrorInfo>(), info);
}

TEST(Report, EmptyError) {
  // With no op, context, kind, message or cause the short text is empty, and only the verbose
  // report puts words in its place.
  const base::Error e = MakeError({});
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(txerr::Report(e, false), "");
  EXPECT_EQ(txerr::Report(e, true), "unknown error");
}

TEST(Report, CauseWithTheSameContextIsShownOnce) {
  errorCtx inner = FileCtx("a");
  // Page is set before tx, yet the reports print tx first: the order is fixed by errorCtx::String,
  // not by the calls.
  inner.SetPage(12);
  inner.SetTx(3);
  const base::Error cause =
      MakeError({.op = "pagevault/page-bytes", .kind = ErrKind::InvalidPageID, .ctx = inner, .msg = "out put bounds page id"});
  errorCtx outer = FileCtx("a");
  outer.SetPage(12);
  const base::Error e = MakeError({.op = "pagevault/tx-access-page", .cause = cause, .ctx = outer});
  // File 'a' and page 12 match the outer context and are dropped from the cause; tx=3 stays
  // because the outer context has no transaction. The outer record has neither kind nor message,
  // so the cause follows on the same line.
  EXPECT_EQ(txerr::Report(e, true),
            "pagevault/tx-access-page: file='a' page=12: pagevault/page-bytes: tx=3: page id out of bounds: out put "
            "bounds page id");
  // The trimmed cause is still the original one.
  EXPECT_TRUE(e.Is(cause));
  // Different values stay.
  errorCtx other = FileCtx("b");
  other.SetPage(13);
  // Reusing cause also shows that wrapping it above left it unchanged: trimming works on a copy,
  // so its file and page are still there to print.
  const base::Error f = MakeError({.op = "x", .cause = cause, .ctx = other, .msg = "m"});
  EXPECT_EQ(txerr::Report(f, true),
            "x: file='b' page=13: m\n\tpagevault/page-bytes: file='a' tx=3 page=12: page id out of bounds: out put "
            "bounds page id");
}

TEST(FindKind, TwoLevelsDownAndNotAcrossKindSets) {
  const base::Error oom = MakeError({.kind = ErrKind::OutOfMemory, .msg = "not enough memory"});
  const base::Error e =
      MakeError({.op = "pq/flush", .cause = MakeError({.op = "pagevault/tx-alloc-page", .cause = oom})});
  // The match sits two causes below e. No context is shared on the way, so nothing is trimmed and
  // the error found is oom itself.
  auto found = txerr::FindKind(e, ErrKind::OutOfMemory);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->SameAs(oom));
  // Both kinds have the number 10. Without this clash the two negative lookups around it would
  // pass even if kinds were compared by number alone.
  static_assert(static_cast<int>(ErrKind::OutOfMemory) == static_cast<int>(vfs::Kind::ErrLockFailed));
  EXPECT_FALSE(txerr::FindKind(e, LockFailed));
  const base::Error lockErr = vfs::MakeError({.op = "file/lock", .kind = LockFailed, .path = "q"});
  EXPECT_FALSE(txerr::FindKind(lockErr, ErrKind::OutOfMemory));
  // The search does cross from a paged-file error into a file-system cause when asked for that
  // cause's own kind.
  EXPECT_TRUE(txerr::FindKind(MakeError({.op = "pagevault/open", .cause = lockErr}), LockFailed));
}

TEST(Report, FileSystemCauseIsShownAsItsText) {
  const base::Error fs = vfs::MakeError(
      {.op = "file/lock", .kind = LockFailed, .path = "q.dat", .err = base::Error("file can not be locked right now")});
  // The cause carries no ErrorInfo, so MakeError trims nothing and q.dat is shown at both levels.
  const base::Error e = MakeError({.op = "pagevault/open", .cause = fs, .ctx = FileCtx("q.dat"), .msg = "failed to open file"});
  EXPECT_EQ(txerr::Report(e, true),
            "pagevault/open: file='q.dat': failed to open file\n\tfile/lock: q.dat: file lock failed: file can not "
            "be locked right now");
}

TEST(Invariant, StopsAsProgrammingErrors) {
  EXPECT_NO_THROW(invariant::Checkf(true, "never"));
  try {
    invariant::Check(false);
    // Reached only if Check returns; FAIL then ends the test, so a missing throw can't pass
    // unnoticed.
    FAIL();
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "failing invariant");
  }
  try {
    invariant::Checkf(false, "offset not within page boundary");
    FAIL();
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "offset not within page boundary");
  }
  try {
    // The argument takes the place of %v in the message, giving "freed page ID 7 out of bounds".
    invariant::Checkf(false, "freed page ID %v out of bounds", 7);
    FAIL();
  } catch (const base::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "freed page ID 7 out of bounds");
  }
}

}  // namespace
}  // namespace pagevault
