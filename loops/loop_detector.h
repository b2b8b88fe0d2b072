// The loop groups of one process: one per serial port whose record has an
// enabled loop, started and stopped together for the engine, tested before
// arming and reset at the engine's state entries. One caller at a time (the
// module takes turns on it).
#pragma once

#include "loops/loop_group.h"

#include <memory>
#include <vector>

namespace kov {

class LoopDetector {
public:
    ~LoopDetector();

    // Non-zero: start detection, or reset the running groups; 0: stop it.
    void StartDetect(int32_t var);
    // 1 when every enabled loop is in its normal state: the running groups,
    // else a group made for the test for every record with an enabled loop.
    int32_t Check();
    void ResetDetect();
    void ResetDetectGood();

    bool detecting() const { return m_detecting; }
    const std::vector<std::shared_ptr<LoopGroup>>& groups() const { return m_groups; }

    // The port numbers of the records in "SERIALLOOP", each once, listed
    // whole before any is loaded (a load may move an old entry).
    static std::vector<int> recorded_ports(SettingsStore&);

private:
    std::vector<std::shared_ptr<LoopGroup>> m_groups;
    bool m_detecting { false };
    SettingsStore m_store;
};

} // namespace kov
