// The process-wide settings: the back-end selector (from STGFORMAT) and the
// QXDIR setting. They are process-wide, not options of one open, because
// their rules reach documents that are already open: a selecting entry point
// refreshes the selector for every document, the first root opened on a path
// or a byte array fills QXDIR for all, and the own storage object asks both
// each time it opens a stream, not once when it is opened. This unit is
// their one owner: it reads the environment for them, keeps them and states
// the rule that joins them; callers only say when. Safe to read and write
// from several threads.
#ifndef SRC_CONTRACTS_SETTINGS_H_
#define SRC_CONTRACTS_SETTINGS_H_

namespace kel {

// The selector byte: 'D' (the own back-end) until first refreshed; then the
// first byte of STGFORMAT as last seen, kept when the variable goes.
char BackEndSelector();
// Refreshes the selector from STGFORMAT when that variable exists and
// returns it. The entry points that create or test call it, every time.
char RefreshBackEndSelector();
// Replaces the selector; tests put back the one they found with it.
void SetBackEndSelector(char value);

// The QXDIR setting: 0 (empty) until filled. Only 'T' means "transacted".
char QxdirSetting();
// Fills the setting when it is still empty: from the first character of
// QXDIR, or 'd' when the variable is not set; a set but empty variable leaves
// it empty, so the next call reads the variable again. Once filled it never
// changes (except for tests). Returns the setting afterwards. Roots opened on
// a path or on a byte array call it.
char FillQxdirSetting();
// Replaces the setting unconditionally; for tests only.
void SetQxdirSettingForTesting(char value);

// Whether the own storage object makes transacted every stream that it opens
// or creates: the selector is 'D' and the QXDIR setting is 'T', as they stand
// at that open.
bool OwnStreamsTransacted();

}  // namespace kel

#endif  // SRC_CONTRACTS_SETTINGS_H_
