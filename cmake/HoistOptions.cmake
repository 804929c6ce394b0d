# The checks of hoist's two build options with a range, HOIST_MAX_PHNUM and
# HOIST_RESERVE_TOP.  Each function reports into variables and stops
# nothing, so that the top-level CMakeLists.txt turns a message into a
# configure error and a script run with cmake -P can try any value
# (tests/options/options_test.cmake).

# 1170 * 56 bytes is the largest program-header table below the kernel's
# 64 KiB limit.
set(HOIST_MAX_PHNUM_LIMIT 1170)

# The least top: the image (text from 0x10000, then .bss and the reserve
# from the next page) ends far below it, so every top from here up links;
# the link refuses a top at or below the image's real end all the same.
set(HOIST_RESERVE_MIN 0x100000)

# The greatest top: _r_debug's page then ends at 0x7ffbff700000, the
# highest mmap base the kernel chooses under the default 8 MiB stack limit.
# The kernel starts the stack as much as 16 GiB below the end of user space
# (0x7ffffffff000), at random, and keeps the stack limit and a 1 MiB gap
# below that free; a reserve or _r_debug's page in that range makes the
# exec fail, after the old program is gone, in a share of starts that grows
# by one in sixteen per GiB above 0x7ffc00000000.
set(HOIST_RESERVE_MAX 0x7ffbff6ff000)

# hoist_check_max_phnum(VALUE ERROR_VAR): ERROR_VAR is the message for a
# VALUE that cannot be the capacity of the program-header table, else empty.
function(hoist_check_max_phnum value error_var)
  set(error "")
  # Decimal without leading zeros, which the compiler would read as octal
  # (the value becomes a compile definition); four digits at most, so that
  # the comparisons read a small number.
  if(NOT value MATCHES "^[1-9][0-9]?[0-9]?[0-9]?$" OR value GREATER HOIST_MAX_PHNUM_LIMIT)
    string(CONCAT error "HOIST_MAX_PHNUM (${value}) must be between 1 and "
                  "${HOIST_MAX_PHNUM_LIMIT}, in decimal without leading zeros")
  endif()
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()

# hoist_check_reserve_top(VALUE HEX_VAR ERROR_VAR): for a VALUE that can be
# a top (0 for none), HEX_VAR is it in hexadecimal and ERROR_VAR empty; else
# ERROR_VAR is the message, which begins "HOIST_RESERVE_TOP (VALUE) ".
# VALUE is decimal, or 0x and hexadecimal digits with any leading zeros, as
# hoist itself prints a top.
function(hoist_check_reserve_top value hex_var error_var)
  set(hex "")
  set(error "")
  set(what "HOIST_RESERVE_TOP (${value})")
  string(REGEX REPLACE "^0[xX]0*" "" hex_digits "${value}")
  string(LENGTH "${hex_digits}" hex_length)
  string(LENGTH "${value}" length)
  if(NOT value MATCHES "^(0|[1-9][0-9]*|0[xX][0-9a-fA-F]+)$")
    set(error "${what} is not a number: give it in decimal or as 0x followed by hexadecimal digits")
  elseif((value MATCHES "^0[xX]" AND hex_length GREATER 12)
         OR (NOT value MATCHES "^0[xX]" AND length GREATER 15))
    # More digits than math() can be trusted with, and far more than any
    # user space: 0x7ffffffff000 has 12 hexadecimal or 15 decimal digits.
    set(error "${what} lies beyond user space: the greatest top is ${HOIST_RESERVE_MAX}")
  else()
    math(EXPR hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR from_min "${value} - ${HOIST_RESERVE_MIN}")
    math(EXPR from_max "${value} - ${HOIST_RESERVE_MAX}")
    math(EXPR from_user_end "${value} - 0x7ffffffff000")
    math(EXPR page_offset "${value} % 4096")
    if(NOT from_user_end LESS 0)
      set(error "${what} lies beyond user space: the greatest top is ${HOIST_RESERVE_MAX}")
    elseif(from_max GREATER 0)
      string(CONCAT error "${what} leaves the stack too little room: the kernel may start it "
                    "as low as 0x7ffc00000000 and keeps the 8 MiB of its limit and a 1 MiB gap "
                    "below it free; the greatest top is ${HOIST_RESERVE_MAX}")
    elseif(NOT page_offset EQUAL 0)
      set(error "${what} is not a multiple of the page size, 4096")
    elseif(NOT hex STREQUAL "0x0" AND from_min LESS 0)
      set(error "${what} lies below the end of hoist's image: the least top is ${HOIST_RESERVE_MIN}")
    endif()
  endif()
  if(error)
    set(hex "")
  endif()
  set(${hex_var} "${hex}" PARENT_SCOPE)
  set(${error_var} "${error}" PARENT_SCOPE)
endfunction()
