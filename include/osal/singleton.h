// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_SINGLETON_H
#define OSAL_SINGLETON_H

namespace osal {

// The one instance of T: constructed by the first call (thread-safe one-time
// initialisation), destroyed by the runtime's exit handlers at exit or unload.
template <typename T>
class Singleton {
public:
    static T &GetInstance()
    {
        static T instance;
        return instance;
    }

    Singleton() = delete;
};

}  // namespace osal

#endif  // OSAL_SINGLETON_H
