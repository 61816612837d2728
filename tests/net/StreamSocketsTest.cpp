/*
 * Exercises the throwing socket wrappers, their owner type and the poll-style SocketSet on real
 * descriptors, mostly Unix socket pairs, so no network is needed. Errors arrive as exceptions
 * whose class is chosen by error number, and the tests check both class and number. A plain
 * SocketSet is filled, waited on and cleared for each use, while a kept one holds its
 * registrations between waits and must be told when a descriptor is closed or its number reused.
 * Time-outs are in microseconds and measured on the steady clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/Sockets.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: a wait of 10.9 ms reads as 10, so a lower bound equal to the
// requested time still holds.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Which class ThrowSocketError picks, by name.
std::string ThrownFor(int errorNumber) {
  // Handlers are tried in order, so the general SocketError must come last; placed earlier, it
  // would take any class derived from it.
  try {
    ThrowSocketError(errorNumber);
  } catch (const SocketBusyError&) {
    return "SocketBusyError";
  } catch (const SocketAddrInUse&) {
    return "SocketAddrInUse";
  } catch (const SocketFileLimit&) {
    return "SocketFileLimit";
  } catch (const SocketError& e) {
    // The number is compared too, so a right class carrying a wrong number gives a text that
    // matches no table entry.
    return e.ErrorNumber() == errorNumber ? "SocketError" : "SocketError with another number";
  }
  // Reached only when ThrowSocketError returns normally.
  return "nothing";
}

// Two near neighbours are kept apart on purpose of the mapping: EAGAIN is not reported as busy,
// and ENFILE, the system-wide limit, is not the per-process limit that EMFILE stands for.
TEST(ThrowSocketError, MapsEachErrorNumberToItsClass) {
  const struct {
    int number;
    const char* thrown;
  } cases[] = {
      {EINPROGRESS, "SocketBusyError"}, {EINTR, "SocketBusyError"},  {EADDRINUSE, "SocketAddrInUse"},
      {EMFILE, "SocketFileLimit"},      {ECONNRESET, "SocketError"}, {EPIPE, "SocketError"},
      {EAGAIN, "SocketError"},          {ENFILE, "SocketError"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ThrownFor(c.number), c.thrown) << c.number;
}

// The system's own English text and the number, whatever the locale; never a format left unfilled.
TEST(ThrowSocketError, SocketErrorTextNamesTheErrorAndItsNumber) {
  // The numbers in the texts are Linux's. 4000 belongs to no known error, so it checks the
  // fallback wording.
  const struct {
    int number;
    const char* text;
  } cases[] = {
      {ENOTCONN, "Socket Error: Transport endpoint is not connected (errno 107)"},
      {ECONNRESET, "Socket Error: Connection reset by peer (errno 104)"},
      {4000, "Socket Error: Unknown error (errno 4000)"},
  };
  for (const auto& c : cases) {
    try {
      ThrowSocketError(c.number);
      FAIL() << c.number;
    } catch (const SocketError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Zero means that no error occurred, so nothing may be thrown.
  EXPECT_NO_THROW(ThrowLastSocketError(0));
}

// The first bind leaves the port at 0 and the kernel picks a free one. getsockname writes it back
// into the same address, so the second bind asks for exactly that port.
TEST(Sockets, AddressInUseOnASecondListenerOfThePort) {
  AutoSOCKET first = Sockets::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Sockets::setsockopt(first, SOL_SOCKET, SO_REUSEADDR, 1);
  Sockets::bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Sockets::listen(first, 4);
  socklen_t length = sizeof a;
  ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&a), &length), 0);
  AutoSOCKET second = Sockets::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // SO_REUSEADDR on both sockets does not help here: Linux still refuses the address while another
  // socket listens on it.
  Sockets::setsockopt(second, SOL_SOCKET, SO_REUSEADDR, 1);
  EXPECT_THROW(Sockets::bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a), SocketAddrInUse);
}

// Meant for a child process, because the lowered limit would cripple the whole test program. The
// result tells the cases apart: 0 the expected class, 1 a socket was made after all, 2 the limit
// could not be set, 3 some other exception.
int SocketAtTheDescriptorLimit(void*) {
  // The sanitizer's first type check of a class may need a descriptor: make it here, before the limit.
  try {
    ThrowSocketError(EMFILE);
  } catch (const SocketFileLimit&) {
  }
  // dup returns the lowest free number, and the limit is one above the highest number allowed. If
  // 0 to 6 are taken, next is 7, and a limit of 7 leaves no number for a new socket. Descriptor 0
  // must be open for this.
  const int next = ::dup(0);
  ::close(next);
  rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 2;
  try {
    AutoSOCKET s = Sockets::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  } catch (const SocketFileLimit&) {
    return 0;
  } catch (...) {
    return 3;
  }
  return 1;
}

TEST(Sockets, OutOfDescriptorsIsSocketFileLimit) {
  EXPECT_EQ(TestSupport::RunInChild({}, &SocketAtTheDescriptorLimit, nullptr), 0);
}

TEST(Sockets, SocketsAreCloseOnExecAndOwnersClose) {
  int descriptor;
  {
    AutoSOCKET s = Sockets::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    descriptor = s;
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    // Building one owner from another moves the descriptor: the source is left with -1, so the
    // number is closed once, not twice.
    AutoSOCKET taken(s);
    EXPECT_EQ(s.Get(), -1);
    EXPECT_EQ(taken.Get(), descriptor);
  }
  // Both owners are gone here. EBADF from fcntl proves that the number was really closed.
  errno = 0;
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Writing to a closed peer normally raises SIGPIPE, whose default action ends the process, so
// merely reaching the handler is part of the check.
TEST(Sockets, SendToAGonePeerIsASocketErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AutoSOCKET mine(pair[0]);
  ::close(pair[1]);
  const char bytes[] = "data";
  // The end pointer leaves out the terminating zero of the literal, giving 4 bytes.
  ConstBuffer buffer(bytes, bytes + 4);
  try {
    Sockets::send(mine, buffer, 0);
    FAIL() << "send succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.ErrorNumber(), EPIPE);
  }
  // A failed send must not move the cursor, so the caller still knows what was not sent.
  EXPECT_EQ(buffer.RemainingLength(), 4u);
}

TEST(Sockets, RecvAndSendMoveTheBufferCursors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AutoSOCKET a(pair[0]), b(pair[1]);
  const char bytes[] = "abcdef";
  ConstBuffer out(bytes, bytes + 6);
  EXPECT_EQ(Sockets::send(a, out, 0), 6u);
  EXPECT_TRUE(out.IsEmpty());
  unsigned char in[4];
  Buffer buffer(in, in + 4);
  // Peeking fills the buffer and moves its cursor but leaves the bytes in the socket. After Reset
  // the next call reads the same four, "abcd", and two of the six remain.
  EXPECT_EQ(Sockets::recv(b, buffer, MSG_PEEK), 4u);
  buffer.Reset();
  EXPECT_EQ(Sockets::recv(b, buffer, 0), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "abcd");
  // Needed for the last call: the peer is still open, so a blocking recv on the drained socket
  // would wait forever.
  Sockets::SetNonBlocking(b);
  buffer.Reset();
  EXPECT_EQ(Sockets::recv(b, buffer, 0), 2u);
  buffer.Reset();
  EXPECT_THROW(Sockets::recv(b, buffer, 0), SocketError); // EAGAIN: nothing more
}

TEST(SocketSet, EmptySetSleepsForTheTimeOutOrNotAtAll) {
  SocketSet set;
  EXPECT_TRUE(set.IsEmpty());
  auto start = Clock::now();
  // 10000 microseconds are 10 ms. The generous upper bound allows for a busy machine yet catches a
  // mistaken unit, as 10000 ms would be far above it.
  set.Select(TimeInterval(10000));
  const long slept = ElapsedMs(start);
  EXPECT_GE(slept, 10);
  EXPECT_LT(slept, 1000);
  start = Clock::now();
  set.Select(TimeInterval(0));
  EXPECT_LT(ElapsedMs(start), 5);
}

TEST(SocketSet, OneRecordPerDescriptorWithMergedEvents) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AutoSOCKET a(pair[0]), b(pair[1]);
  SocketSet set;
  // Both requests go into one record for the descriptor, and -1 is ignored, so the count stays at
  // 1.
  set.AddReadSocket(a);
  set.AddWriteSocket(a);
  set.AddReadSocket(-1);
  EXPECT_EQ(set.Count(), 1u);
  pollfd again{};
  again.fd = a;
  again.events = POLLIN;
  // The descriptor is already present, and Insert answers 0, the place of its existing record.
  EXPECT_EQ(set.Insert(again), 0u);
  // The byte makes the other end readable; it is writable already, as nothing has filled its send
  // buffer.
  ASSERT_EQ(::write(b, "x", 1), 1);
  set.Select(TimeInterval(100000));
  EXPECT_TRUE(set.ReadyForRead(a));
  EXPECT_TRUE(set.ReadyForWrite(a));
  EXPECT_FALSE(set.ReadyForRead(b)); // not in the set
  EXPECT_FALSE(set.ReadyForRead(-1));
}

TEST(SocketSet, ClearedSetForgetsItsDescriptorsAndTakesNewOnes) {
  int first[2], second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  AutoSOCKET a(first[0]), b(first[1]), c(second[0]), d(second[1]);
  ASSERT_EQ(::write(b, "x", 1), 1);
  ASSERT_EQ(::write(d, "y", 1), 1);
  SocketSet set;
  set.AddReadSocket(a);
  set.Select(TimeInterval(100000));
  ASSERT_TRUE(set.ReadyForRead(a));

  set.Clear();
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_FALSE(set.ReadyForRead(a));
  // Only what was added since, and under a fresh record: a's old events are not merged into it.
  set.AddWriteSocket(a);
  // The byte written to a is still unread, so if its old read request had survived Clear, a would
  // be reported readable below.
  set.AddReadSocket(c);
  EXPECT_EQ(set.Count(), 2u);
  set.Select(TimeInterval(100000));
  EXPECT_FALSE(set.ReadyForRead(a));
  EXPECT_TRUE(set.ReadyForWrite(a));
  EXPECT_TRUE(set.ReadyForRead(c));
}

TEST(SocketSet, NoLimitWaitsUntilReadyInsteadOfFailing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AutoSOCKET a(pair[0]), b(pair[1]);
  ASSERT_EQ(::write(b, "x", 1), 1);
  // NoLimit must be translated for the system call and not passed as a huge number. The waiting
  // byte and the free send buffer let both calls return at once.
  EXPECT_TRUE(SelectReadSocket(a, TimeInterval::NoLimit()));
  EXPECT_TRUE(SelectWriteSocket(a, TimeInterval::NoLimit()));
  // Asked only for writing: readable data does not count.
  SocketSet set;
  set.AddWriteSocket(b);
  set.Select(TimeInterval(0));
  EXPECT_FALSE(set.ReadyForRead(b));
}

TEST(SocketSet, HangUpAloneIsNeitherReadableNorWritable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AutoSOCKET a(pair[0]);
  ::close(pair[1]);
  // Asking for no event at all: poll still reports the hang-up.
  SocketSet set;
  // poll reports a hang-up even when no events are requested. The set must not translate that into
  // readiness the caller did not ask for.
  set.Set(a, 0);
  set.Select(TimeInterval(100000));
  EXPECT_FALSE(set.ReadyForRead(a));
  EXPECT_FALSE(set.ReadyForWrite(a));
}

// A kept set hears of registrations as they change, reports only what is wanted, and keeps reporting a
// descriptor while it stays ready (level-triggered, as poll would).
TEST(KeptSocketSet, RegistrationsLastFromWaitToWaitAndChangeOnlyWhenAsked) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  AutoSOCKET a(pair[0]), b(pair[1]);
  SocketSet set(SocketSet::Kept{});
  ASSERT_TRUE(set.IsKept());
  EXPECT_TRUE(set.IsEmpty());
  set.Watch(a, POLLIN);
  EXPECT_EQ(set.Count(), 1u);
  set.Select(TimeInterval(0));
  EXPECT_TRUE(set.Ready().empty());
  ASSERT_EQ(::write(b, "x", 1), 1);
  // The byte is never read, so the second pass must report it again; edge-triggered reporting
  // would stay silent. Clear runs before each wait, yet the registration survives it, unlike in a
  // plain set.
  for (int pass = 0; pass < 2; ++pass) {
    set.Clear();
    set.Select(TimeInterval(100000));
    EXPECT_TRUE(set.ReadyForRead(a)) << pass;
    EXPECT_FALSE(set.ReadyForWrite(a)) << pass;
    ASSERT_EQ(set.Ready().size(), 1u);
    EXPECT_EQ(set.Ready()[0], a.Get());
  }
  // Now writing only: the unread byte no longer counts.
  set.Watch(a, POLLOUT);
  // Watch replaces the wanted events instead of adding to them, so the read request is gone.
  set.Select(TimeInterval(100000));
  EXPECT_FALSE(set.ReadyForRead(a));
  EXPECT_TRUE(set.ReadyForWrite(a));
  // Forgotten: nothing, and the wait sleeps its time.
  set.Forget(a);
  EXPECT_TRUE(set.IsEmpty());
  const auto start = Clock::now();
  set.Select(TimeInterval(20000));
  EXPECT_GE(ElapsedMs(start), 20);
  EXPECT_TRUE(set.Ready().empty());
  EXPECT_FALSE(set.ReadyForWrite(a));
  // Set adds to a registration; a change undone before the wait (Keep) leaves the kernel's one.
  set.AddReadSocket(a);
  // The two Add calls combine, so both kinds of readiness are wanted at once.
  set.AddWriteSocket(a);
  set.Select(TimeInterval(100000));
  EXPECT_TRUE(set.ReadyForRead(a) && set.ReadyForWrite(a));
  // Watch with 0 would withdraw the registration, but Keep cancels that before the wait, so a is
  // still reported for both.
  set.Watch(a, 0);
  set.Keep(a);
  set.Select(TimeInterval(100000));
  EXPECT_TRUE(set.ReadyForRead(a) && set.ReadyForWrite(a));
}

TEST(KeptSocketSet, ANumberTakenAgainAfterACloseIsRegisteredAfresh) {
  int first[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  AutoSOCKET peer(first[1]);
  // Held as a bare number, because the test closes it by hand; an owner would close it a second
  // time.
  const int number = first[0];
  SocketSet set(SocketSet::Kept{});
  set.Watch(number, POLLIN);
  // This wait brings the registration to the kernel, so that the close below has something to
  // drop.
  set.Select(TimeInterval(0));
  // Closed behind the set's back (the kernel drops its registration), and the number made again.
  ::close(number);
  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  AutoSOCKET other(second[1]);
  int again = second[0];
  // The kernel usually hands out the lowest free number again. If it did not, dup2 forces the same
  // one and the spare is closed.
  if (again != number) {
    ASSERT_EQ(::dup2(again, number), number);
    ::close(again);
    again = number;
  }
  AutoSOCKET reused(again);
  ASSERT_EQ(::write(other, "y", 1), 1);
  // The set still has a record of this number with the same events, although the kernel's
  // registration is gone. WatchNew marks it as a new descriptor, so it is registered again.
  set.WatchNew(reused, POLLIN);
  set.Select(TimeInterval(100000));
  EXPECT_TRUE(set.ReadyForRead(reused));
  // Closed and said so: forgotten without a call, and a number made again is taken as new.
  set.Closed(reused);
  EXPECT_TRUE(set.IsEmpty());
}

TEST(KeptSocketSet, AWaitTakesAtMostItsShareAndTheRestComeNext) {
  SocketSet set(SocketSet::Kept{});
  std::vector<AutoSOCKET> ends;
  for (int i = 0; i < 100; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ends.emplace_back(pair[0]);
    ends.emplace_back(pair[1]);
    // The owner in the vector has taken over the descriptor, but the number in pair stays valid,
    // since the vector lives to the end of the test.
    set.Watch(pair[0], POLLOUT);
  }
  set.Select(TimeInterval(100000));
  // Idle sockets are writable at once, so a single wait has to return all 100.
  EXPECT_EQ(set.Ready().size(), 100u);
  // The vector holds 200 ends in pairs; the watched ones sit at the even places, 0 to 198.
  for (std::size_t i = 0; i < ends.size(); i += 2)
    EXPECT_TRUE(set.ReadyForWrite(ends[i]));
}

} // namespace
