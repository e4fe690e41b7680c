// The re-entrant lock over the system's CRITICAL_SECTION.
#include "platform/critical_section.h"

#include <windows.h>

namespace kalmo::platform {
namespace {

// Views the raw bytes of m_section as the system's type. The constructor must have initialised
// them before enter, tryEnter or leave uses them, and the destructor deletes the section, so no
// thread may hold or wait for it by then.
CRITICAL_SECTION *sectionIn(unsigned char *storage) { return reinterpret_cast<CRITICAL_SECTION *>(storage); }

}  // namespace

CriticalSection::CriticalSection() : m_section{} {
    static_assert(sizeof(m_section) == sizeof(CRITICAL_SECTION) && alignof(CRITICAL_SECTION) <= 8,
                  "the storage in critical_section.h must fit the system's CRITICAL_SECTION");
    // Cannot fail since Windows Vista.
    InitializeCriticalSection(sectionIn(m_section));
}

CriticalSection::~CriticalSection() { DeleteCriticalSection(sectionIn(m_section)); }

void CriticalSection::enter() { EnterCriticalSection(sectionIn(m_section)); }

// Returns at once: false only when another thread owns the section. For the owner it succeeds and
// counts as one more entry to leave.
bool CriticalSection::tryEnter() { return TryEnterCriticalSection(sectionIn(m_section)) != FALSE; }

void CriticalSection::leave() { LeaveCriticalSection(sectionIn(m_section)); }

}  // namespace kalmo::platform
