# The tests of behaviour that only the Linux program has, skipped for the Windows program
# under Wine: a row for each, "PATTERN|REASON", PATTERN a regular expression for the
# test's whole name as ctest lists it. Every other end-to-end test applies to both
# programs and runs against both.
set(pinfinch_linux_only
    "nothing\\.yet|a placeholder row"
)
