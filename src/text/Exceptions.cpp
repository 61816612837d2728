/*
 * Keeps exception messages as UTF-8 and lets a caught exception be copied, stored and thrown again
 * later. Copier functions are registered in one process-wide list guarded by a mutex;
 * CopyCurrentException, called inside a handler, tries them in turn, and ConsumeAndThrowACopy
 * later throws what was stored.
 */
#include "text/Exceptions.h"

#include <algorithm>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "text/NativeText.h"

namespace {

UStringRef<UTF8> ClassNameOf(const std::type_info& type) noexcept {
  return EncodingCast<UStringRef<UTF8>>(DemangledClassName(type));
}

CopiedUString<UTF8> FromLocal(const char* message) {
  return CopiedUString<UTF8>(Transcode<UTF8, Local8Bit>(EncodingCast<UStringRef<Local8Bit>>(message)));
}

struct CopierList {
  std::mutex lock;
  std::vector<ExceptionCopier> copiers;
};

// Built on first use, so registrations from any static initialiser find it;
// never destroyed, so a thread still copying during exit finds it too.
CopierList& Copiers() {
  static CopierList* const list = new CopierList();
  return *list;
}

// Made once while this unit initialises, during start-up.
[[maybe_unused]] const bool copierListMade = (Copiers(), true);

} // namespace

// ---------------------------------------------------------------------------------------------------------------

ExceptionPL::ExceptionPL(const UStringRef<UTF8>& message) : message_(message) {}

ExceptionPL::ExceptionPL(const char* message) : message_(FromLocal(message)) {}

ExceptionPL::ExceptionPL(const std::string& message)
    : message_(Transcode<UTF8, Local8Bit>(EncodingCast<UStringRef<Local8Bit>>(message))) {}

ExceptionPL::ExceptionPL(const ExceptionPL& other) : std::exception(other), message_(other.message_) {}

// Leaves narrow_ alone, so a pointer obtained earlier from what() lasts until the next what()
// call.
ExceptionPL& ExceptionPL::operator=(const ExceptionPL& other) {
  if (this != &other)
    message_ = other.message_;
  return *this;
}

ExceptionPL::~ExceptionPL() = default;

UStringRef<UTF8> ExceptionPL::uwhat() const {
  // typeid sees the dynamic type here, so a derived error with no message reports its own class
  // name.
  if (message_.SizeInUnits() == 0)
    return ClassNameOf(typeid(*this));
  return message_.Ref();
}

const char* ExceptionPL::what() const noexcept {
  // Both the conversion and the string assignment can throw, and an exception leaving a noexcept
  // function would end the program.
  try {
    const AutoUString<Local8Bit> local = Transcode<Local8Bit, UTF8>(uwhat());
    narrow_.assign(local.begin(), local.SizeInUnits());
    return narrow_.c_str();
  } catch (...) {
    return DemangledClassName(typeid(*this));
  }
}

// ---------------------------------------------------------------------------------------------------------------

CaughtException::~CaughtException() = default;

// The what() text passes through the const char* constructor, so it is read as local 8-bit text
// and stored as UTF-8.
CaughtExceptionOfType<std::exception>::CaughtExceptionOfType(const std::exception& exception)
    : held_(exception.what()) {}

void CaughtExceptionOfType<std::exception>::ThrowACopy() const {
  throw CopiedStdException(held_);
}

const char* CaughtExceptionOfType<std::exception>::what() const {
  return held_.what();
}

UStringRef<UTF8> CaughtExceptionOfType<std::exception>::uwhat() const {
  return held_.uwhat();
}

// ---------------------------------------------------------------------------------------------------------------

void RegisterExceptionCopierFunction(ExceptionCopier copier) {
  CopierList& list = Copiers();
  const std::scoped_lock hold(list.lock);
  // A repeated registration keeps its old position. Registering A and then B through
  // RegisterExceptionCopier gives standard, A, B, since the standard copier is added once;
  // searched from the back, B and A get their turn before the generic one.
  if (std::find(list.copiers.begin(), list.copiers.end(), copier) == list.copiers.end())
    list.copiers.push_back(copier);
}

std::size_t RegisteredExceptionCopierCount() {
  CopierList& list = Copiers();
  const std::scoped_lock hold(list.lock);
  return list.copiers.size();
}

AutoPtr<CaughtException> CopyCurrentException() {
  CopierList& list = Copiers();
  // Held while the copiers run; a copier only copies the exception, it never reaches this list.
  const std::scoped_lock hold(list.lock);
  // Most recently registered first; a copier that throws does not take this exception.
  for (auto copier = list.copiers.rbegin(); copier != list.copiers.rend(); ++copier) {
    try {
      // The copier re-throws the exception being handled. When it does not match, the empty
      // handler ends that nested throw and the original is current again for the next copier.
      return (*copier)();
    } catch (...) {
    }
  }
  return AutoPtr<CaughtException>(
      new CaughtExceptionOfType<ExceptionCannotBeCopied>(ExceptionCannotBeCopied()));
}

// Taking the holder by value makes this function the owner, so the stored copy outlives the throw
// expression and is released during unwinding.
void ConsumeAndThrowACopy(AutoPtr<CaughtException> copy) {
  if (!copy.IsNull())
    copy->ThrowACopy();
}

AutoUString<UTF8> MakeDiagnosticMessage() {
  try {
    // Re-throws to find the type; with no exception being handled this would call std::terminate.
    // Handlers are tried in order, so a DebuggableException supplies its uwhat() text before the
    // general what() case is considered.
    throw;
  } catch (const DebuggableException& e) {
    return MakeUString<UTF8>(e.uwhat());
  } catch (const std::exception& e) {
    return MakeUString<UTF8>(EncodingCast<UStringRef<UTF8>>(e.what()));
  } catch (...) {
    return MakeUString<UTF8>(U8("No diagnostic message available"));
  }
}
