/*
 * Keeps a list of running loop groups and passes start, stop, test and reset on to them. Starting
 * makes a group for each recorded port and keeps those with an enabled loop. While the list is
 * filled, later starts and checks work on its groups instead of making new ones.
 */
#include "loops/loop_detector.h"

#include <algorithm>
#include <charconv>

namespace kov {

LoopDetector::~LoopDetector()
{
    StartDetect(0);
}

std::vector<int> LoopDetector::recorded_ports(SettingsStore& store)
{
    std::vector<int> ports;
    std::string name;
    platform::SystemTime written;
    for (size_t index = 0; store.EnumSettingsSubkey(kSerialLoopList, index, name, written); ++index) {
        int number = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        // Only a name that is wholly a decimal number from 1 up counts: "3", "03", "3x" and "0"
        // together give 3, once.
        if (error != std::errc() || end != name.data() + name.size() || number < 1)
            continue;
        if (std::find(ports.begin(), ports.end(), number) == ports.end())
            ports.push_back(number);
    }
    return ports;
}

void LoopDetector::StartDetect(int32_t var)
{
    if (var != 0 && !m_groups.empty()) {
        for (auto& group : m_groups)
            group->Reset();
        m_detecting = true;
    } else if (var != 0) {
        for (int port : recorded_ports(m_store)) {
            auto group = LoopGroup::create(port);
            if (!group->settings().AnyEnabled())
                continue;
            // A group whose Open fails stays in the list; its next Test tries to open the port
            // again.
            group->Open();
            group->Reset();
            m_groups.push_back(std::move(group));
            m_detecting = true;
        }
    } else {
        for (auto& group : m_groups)
            group->Close();
        m_groups.clear();
        m_detecting = false;
    }
}

int32_t LoopDetector::Check()
{
    int32_t result = 1;
    if (!m_groups.empty()) {
        // Test stands first in the condition, so each group is tested even after another one has
        // failed.
        for (auto& group : m_groups)
            result = group->Test() && result;
        return result;
    }
    for (int port : recorded_ports(m_store)) {
        auto group = LoopGroup::create(port);
        if (!group->settings().AnyEnabled())
            continue;
        result = group->Test() && result;
        group->Close();
    }
    return result;
}

void LoopDetector::ResetDetect()
{
    for (auto& group : m_groups)
        group->Reset();
}

void LoopDetector::ResetDetectGood()
{
    for (auto& group : m_groups)
        group->ResetGood();
}

} // namespace kov
