/*
 * Forwards locking to a POSIX mutex created with default attributes.
 */
#include "SimpleCriticalSection.h"

CSimpleCriticalSection::CSimpleCriticalSection()
{
    pthread_mutex_init(&m_Mutex, nullptr);
}

CSimpleCriticalSection::~CSimpleCriticalSection()
{
    // Deliberately empty: see the class comment.
}

void CSimpleCriticalSection::Lock()
{
    pthread_mutex_lock(&m_Mutex);
}

bool CSimpleCriticalSection::TryLock()
{
    // A mutex already held gives EBUSY, which becomes false without waiting.
    return pthread_mutex_trylock(&m_Mutex) == 0;
}

void CSimpleCriticalSection::Unlock()
{
    pthread_mutex_unlock(&m_Mutex);
}
