// Random back-channel bytes, in random pieces, into the parser bound to the dynamic policy, between random
// bursts on simulated time. Whatever the client sends, the throttle's numbers stay in range and what the
// policy remembers stays bounded.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/DynamicTransferThrottle.h"

namespace {

void Check(bool ok) {
  if (!ok)
    std::abort();
}

void CheckInvariants(DynamicTransferThrottle& t) {
  const TimeDebtDataThrottle& d = t.TimeDebtThrottle();
  Check(d.Debt().immediate >= TimeInterval(0) &&
        d.Debt().immediate <= DynamicTransferThrottle::kMaximumDelay);
  Check(d.Debt().decaying >= TimeInterval(0) && d.Debt().decaying <= d.MaximumDecayingDebt());
  Check(d.BurstSize() >= DynamicTransferThrottle::kMinimumBurstSize &&
        d.BurstSize() <= DynamicTransferThrottle::kMaximumBurstSize);
  Check(t.Throttle().SizeOfBurst() <= DynamicTransferThrottle::kMaximumBurstSize);
  Check(t.Policy().BurstsRemembered() <= DynamicThrottlePolicy::kBurstQueueCapacity);
  Check(t.Policy().TransitSizeEntries() <= TransitHistory::kMaxSizeEntries);
  const double load = t.Policy().TargetLoad();
  Check(load >= 0.001 && load <= 1.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  TimeMark now(in.ConsumeIntegral<int32_t>());
  DynamicTransferThrottle t(nullptr, [&now] { return now; });
  t.Throttle().StartThrottle();
  t.BackChannel().Start();
  if (in.ConsumeBool()) {
    const unsigned char version = 0;
    t.BackChannel().Receive(ConstData(&version, 1u));
  }
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
    case 1: {
      // A burst when it is due, of which the socket takes some.
      now += TimeInterval(in.ConsumeIntegralInRange<int64_t>(0, 20000000));
      if (in.ConsumeBool() && now < t.Throttle().TimeForBurst())
        now = t.Throttle().TimeForBurst();
      const uint32_t offered = t.Throttle().SizeOfBurst();
      const uint32_t sent = in.ConsumeIntegralInRange<uint32_t>(0, offered);
      t.Throttle().RecordBurst(now, sent, offered);
      break;
    }
    case 2:
    case 3: {
      // One pass's read of the back channel.
      now += TimeInterval(in.ConsumeIntegralInRange<int64_t>(0, 1000000));
      const std::vector<uint8_t> piece =
          in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<uint32_t>(0, ArrivalTimeMaker::kMaxReadPerPass));
      t.BackChannel().Receive(ConstData(piece.data(), static_cast<uint32_t>(piece.size())));
      break;
    }
    case 4: {
      const uint64_t maximum = in.ConsumeIntegral<uint64_t>();
      t.Policy().SetMaximumBandwidth(Bandwidth::BytesPerSecond(maximum));
      t.Policy().SetTargetLoad(in.ConsumeFloatingPoint<double>());
      t.TimeDebtThrottle().SetMinimumBandwidth(Bandwidth::BytesPerSecond(in.ConsumeIntegral<uint32_t>()));
      t.TimeDebtThrottle().SetDecayingDebtPaid(in.ConsumeBool());
      break;
    }
    default:
      // A time step backwards or far forwards is not the clock's doing, but must not break anything.
      now += TimeInterval(in.ConsumeIntegral<int32_t>());
      break;
    }
    CheckInvariants(t);
  }
  t.Throttle().StopThrottle();
  t.BackChannel().ReceiveEnd();
  return 0;
}
