// QvIme: the input method: the window's composition, its clauses and cursor, the candidate list
// the input method hands over, the open state, the restore step after re-activation, and the
// input-mode name. The window procedure hands every WM_IME_* message here.
#ifndef QV_IME_H
#define QV_IME_H

#include <windows.h>

//------------------------------------------------------------------------------------------------
// Types
//------------------------------------------------------------------------------------------------

#define IME_TEXT_SIZE 1024      // composition bytes and attributes kept
#define IME_CLAUSE_LIMIT 1024   // clause offsets kept

struct IME_STATE {
    int Enabled;          // the window's input method is switched on
    int Wanted;           // the application's wish (kept across resets)
    int Open;             // conversion on
    int Composing;
    char Composition[IME_TEXT_SIZE + 1];
    int CompositionCursor;    // in characters
    unsigned char Attributes[IME_TEXT_SIZE];
    int AttributeCount;
    DWORD Clauses[IME_CLAUSE_LIMIT];    // byte offsets
    int ClauseCount;
    void *CandidateList;      // a copy of the input method's CANDIDATELIST, from MemAlloc
    int CandidateListSize;    // the bytes of the copy that were filled
    int RestoreStep;          // 0, or 1 once re-activation asks for the composition to be restored
    int InOpenStatus;         // IMN_SETOPENSTATUS is being handled
};

extern IME_STATE ImeState;

//------------------------------------------------------------------------------------------------
// Functions
//------------------------------------------------------------------------------------------------

LRESULT HandleImeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Start-up and reset: all but the wish and the enabled flag.
void ResetImeState(void);
// The window became active: the composition is restored at the next key-input service.
void RequestImeRestore(void);
// The restore step when one is pending.
void RunImeRestoreStep(void);
// Switches the window's input method on (the first key input) or back to the wish (the last one
// gone).
void EnableImeForKeyInput(void);
void ReturnImeToWish(void);
// Clears the composition and tells the input method to drop it (while enabled and open).
void CancelImeComposition(void);
void FreeImeCandidateList(void);
// The window's start-up: its input method as the application wishes (a window that starts
// minimised keeps the system's choice unless the wish is on).
void ApplyImeWishAtWindowStart(HWND window, int startMinimised);

#endif
