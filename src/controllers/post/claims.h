// Claimed names: a name with rows in the table quillary.t_edit_keys is
// claimed, and only a holder of one of those keys (see edit_key.h) may change
// it. Every check of a key happens in the transaction or the statement of the
// change it guards, on the rows as the database holds them, never on a copy.
//
// Without the table nothing is claimed: writes go on as before there were
// claims, standard error says so once, and the calls below fail with NoClaims.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "controllers/post/history.h"
#include "controllers/post/store_error.h"

namespace controllers::post {

struct WriteCondition;

// The name's keys (hashes, in hex), locked against a concurrent change of them.
inline constexpr std::string_view kSelectKeysForUpdate =
    "SELECT LOWER(HEX(k.key_hash)) FROM quillary.t_edit_keys k WHERE k.name = ? FOR UPDATE";

// Whether the table of edit keys is there, as the statements found it.
class Claims {
 public:
  // The writes check keys: the table was not found missing.
  bool On() const { return !tableMissing_.load(); }
  // A statement found the table missing; standard error hears of it once.
  void NoteTableMissing();
  // The error of a call that needs the table.
  static StoreError Missing();

 private:
  std::atomic<bool> tableMissing_{false};
};

// A change of a name's keys. Claim needs the name unclaimed and, when it
// holds a text, a condition that names its version; the others need one of
// its keys. Claim, AddKey and Rotate (which drops every key of the name)
// give a new key; Release drops every key and leaves the name unclaimed.
enum class KeyChange { Claim, AddKey, Rotate, Release };

// Makes the change on the name's rows, locked; the new key when it gives one,
// else empty. `presented` is the hash of the key presented, empty for none.
std::expected<std::string, StoreError> ChangeKeys(Claims& claims, std::string_view name,
                                                  std::string_view presented, KeyChange change,
                                                  const WriteCondition* condition);

// Deletes a claimed post and everything kept of its name but, unless
// `dropHistory`, its history: the presented key must be one of its keys.
// The name is free again afterwards.
// With history kept, the deleted text is kept as the newest version.
std::expected<void, StoreError> DeleteClaimedPost(Claims& claims, History& history,
                                                  std::string_view name, std::string_view presented,
                                                  bool dropHistory);

// The refusal of a change that came without one of the name's keys.
StoreError KeyRefusal(bool wrongKey);

}  // namespace controllers::post
