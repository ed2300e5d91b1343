// A mutex wrapper and its scope guard.
#pragma once

#include "stdafx.h"

// One non-recursive POSIX mutex.  The destructor leaves the mutex alone, so
// tearing a section down (library unload) never blocks or fails, even while a
// thread holds it.
class CSimpleCriticalSection
{
  public:
    CSimpleCriticalSection();
    ~CSimpleCriticalSection();
    void Lock();
    // Takes the section only when it is free; true when it did.
    bool TryLock();
    void Unlock();

  private:
    pthread_mutex_t m_Mutex;
};

// Holds a section locked for exactly its own lifetime.  Both members are
// defined here; `used` makes the library emit them even where every call is
// inlined, so they are exported like the rest of its members.
class CAutoCriticalSection
{
  public:
    __attribute__((used)) explicit CAutoCriticalSection(CSimpleCriticalSection& section)
        : m_pSection(&section)
    {
        m_pSection->Lock();
    }
    __attribute__((used)) ~CAutoCriticalSection() { m_pSection->Unlock(); }
    CAutoCriticalSection(const CAutoCriticalSection&) = delete;
    CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

  private:
    CSimpleCriticalSection* m_pSection;
};
