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
    void Unlock();

  private:
    pthread_mutex_t m_Mutex;
};

// Holds a section locked for exactly its own lifetime.
class CAutoCriticalSection
{
  public:
    explicit CAutoCriticalSection(CSimpleCriticalSection& section) : m_pSection(&section)
    {
        m_pSection->Lock();
    }
    ~CAutoCriticalSection() { m_pSection->Unlock(); }
    CAutoCriticalSection(const CAutoCriticalSection&) = delete;
    CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

  private:
    CSimpleCriticalSection* m_pSection;
};
