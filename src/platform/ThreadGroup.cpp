#include "platform/ThreadGroup.h"

#include "text/Exceptions.h"

namespace {
// A stop request caught on a worker thread is copied and thrown again, as a
// StopRequest, on the thread that waits for the worker.
const ExceptionCopierRegistration<StopRequest> g_stopRequestCopier;
} // namespace

void CallableFunction::operator()() {
  try {
    function_();
  } catch (...) {
    // An exception escaping a joinable thread would end the process; group jobs
    // report their own failures.
  }
}

ThreadGroup::~ThreadGroup() {
  try {
    JoinAll();
  } catch (...) {
    // A failed join leaves nothing that could still be waited for.
  }
}

void ThreadGroup::CreateThread(std::unique_ptr<Callable<void()>> body) {
  std::shared_ptr<Callable<void()>> shared(std::move(body));
  AutoThread thread = AutoThread::CreateThread(*shared);
  // Should the append fail, the AutoThread joins the new thread on the way out.
  entries_.emplace_back(thread.Get(), shared);
  thread.Release();
}

bool ThreadGroup::TryJoinThreadGroupPair(const Entry& entry) {
  return UnixPlatform::TryJoinThread(entry.first);
}

void ThreadGroup::JoinThreadGroupPair(const Entry& entry) {
  UnixPlatform::JoinThread(entry.first);
}

void ThreadGroup::ReapFinishedThreads() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (TryJoinThreadGroupPair(*it))
      it = entries_.erase(it);
    else
      ++it;
  }
}

void ThreadGroup::JoinAll() {
  // An entry leaves the list only once its thread is joined, so a failed join
  // leaves the rest for a later call.
  while (!entries_.empty()) {
    JoinThreadGroupPair(entries_.front());
    entries_.pop_front();
  }
}

unsigned int ThreadGroup::NumberOfThreads() const {
  return static_cast<unsigned int>(entries_.size());
}

unsigned int ThreadGroup::NumberOfActiveThreads() {
  ReapFinishedThreads();
  return NumberOfThreads();
}

void CreateThread(ThreadGroup& group, const std::function<void()>& function) {
  group.ReapFinishedThreads();
  group.CreateThread(std::make_unique<CallableFunction>(function));
}

void Interruptor::ThrowOnStopRequest() const {}

void EventInterruptor::ThrowOnStopRequest() const {
  if (stop_.IsSet())
    throw StopRequest();
}

void ThreadInterruptor::ThrowOnStopRequest() const {
  if (IsStopRequested())
    throw StopRequest();
}

InterruptibleReceiver& InterruptibleReceiver::operator()(Interruptor& interruptor, DataReceiver& target) {
  interruptor_ = &interruptor;
  target_ = &target;
  return *this;
}

void InterruptibleReceiver::Start() {
  interruptor_->ThrowOnStopRequest();
  target_->Start();
}

void InterruptibleReceiver::Receive(ConstData data) {
  interruptor_->ThrowOnStopRequest();
  target_->Receive(data);
}

void InterruptibleReceiver::ReceiveEnd() {
  interruptor_->ThrowOnStopRequest();
  target_->ReceiveEnd();
  target_ = nullptr;
  interruptor_ = nullptr;
}
