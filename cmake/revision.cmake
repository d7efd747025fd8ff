# Writes OUT, a header that names the source tree's revision, when the
# revision has changed since the last build: the commit, with "-dirty" when
# the tree has changes not committed, or "unknown" outside a git checkout.
execute_process(
  COMMAND git -C "${SOURCE}" describe --always --dirty --abbrev=12 --exclude=*
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR revision STREQUAL "")
  set(revision "unknown")
endif()
file(WRITE "${OUT}.new" "#pragma once\ninline constexpr const char* kRevision = \"${revision}\";\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
