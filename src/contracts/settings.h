// Process-wide settings shared by several floors: the back-end selector byte
// (refreshed from STGFORMAT by the entry points, read by the storage object)
// and the QXDIR setting (filled by the document wrapper, read by the storage
// object). Both are safe to read and write from several threads.
#ifndef SRC_CONTRACTS_SETTINGS_H_
#define SRC_CONTRACTS_SETTINGS_H_

namespace kel {

// The selector byte: 'D' (the own back-end) until a selecting entry point sees
// STGFORMAT; then the first byte of its value, kept until changed again.
char BackEndSelector();
void SetBackEndSelector(char value);

// The QXDIR setting: 0 (empty) until filled. Only 'T' means "transacted".
char QxdirSetting();
// Stores `value` when the setting is still empty and `value` is not 0; returns
// the setting afterwards. Once filled it never changes (except for tests).
char FillQxdirSetting(char value);
// Replaces the setting unconditionally; for tests only.
void SetQxdirSettingForTesting(char value);

}  // namespace kel

#endif  // SRC_CONTRACTS_SETTINGS_H_
