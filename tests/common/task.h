// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_TASK_H
#define OSAL_TESTS_TASK_H

#include <fstream>
#include <string>

namespace osaltest {

// What the kernel knows of a thread of this process, by its id, from
// /proc/self/task/<tid>.
inline std::string TaskPath(int tid, const char *entry)
{
    return "/proc/self/task/" + std::to_string(tid) + "/" + entry;
}

// Whether the thread still exists (a joined one is gone).
inline bool TaskExists(int tid)
{
    return static_cast<bool>(std::ifstream(TaskPath(tid, "comm")));
}

// The thread's name as the kernel holds it (at most 15 bytes); "" when the
// thread is gone.
inline std::string KernelName(int tid)
{
    std::ifstream in(TaskPath(tid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace osaltest

#endif  // OSAL_TESTS_TASK_H
