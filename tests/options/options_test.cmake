# cmake -DHOIST_SOURCE_DIR=DIR -P options_test.cmake
#
# The configure checks of cmake/HoistOptions.cmake, called directly, one
# table per option.  A row is "VALUE|RESULT": RESULT "=X" means the value is
# accepted (as X for a top), anything else is the text the error message
# must carry after "OPTION (VALUE) ".  A value that made math() itself fail
# ends the script with CMake's own error, which fails the test as well.
include(${HOIST_SOURCE_DIR}/cmake/HoistOptions.cmake)

set(failures 0)

function(expect option value got_value got_error want)
  set(prefix "${option} (${value}) ")
  if(want MATCHES "^=(.*)$")
    set(want_value "${CMAKE_MATCH_1}")
    if(NOT got_error STREQUAL "" OR NOT got_value STREQUAL want_value)
      message(SEND_ERROR "${option} '${value}': want ${want_value}, got '${got_value}' '${got_error}'")
    endif()
  else()
    string(FIND "${got_error}" "${prefix}${want}" at)
    if(NOT at EQUAL 0 OR NOT got_value STREQUAL "")
      message(SEND_ERROR "${option} '${value}': want '${prefix}${want}', got '${got_value}' '${got_error}'")
    endif()
  endif()
endfunction()

# split_row(ROW VALUE_VAR WANT_VAR): a row's two fields, split at its
# first "|".
function(split_row row value_var want_var)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} value)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${row}" ${after} -1 want)
  set(${value_var} "${value}" PARENT_SCOPE)
  set(${want_var} "${want}" PARENT_SCOPE)
endfunction()

set(beyond "lies beyond user space: the greatest top is 0x7ffbff6ff000")
set(stack "leaves the stack too little room")
set(reserve_cases
  "0|=0x0"
  "0x0|=0x0"
  "0x00|=0x0"
  "0x40000000|=0x40000000"
  # As hoist prints a top, and with more zeros than any top has digits.
  "0x0000000040000000|=0x40000000"
  "0x00000000000000000000000040000000|=0x40000000"
  "1073741824|=0x40000000"
  "68719476736|=0x1000000000"
  "0X1000000000|=0x1000000000"
  # The least top, which the link accepts too (hoist_reserve_link_test),
  # and the page below it.  The figures are the documented ones.
  "0x100000|=0x100000"
  "1048576|=0x100000"
  "0xff000|lies below the end of hoist's image: the least top is 0x100000"
  "4096|lies below the end of hoist's image"
  # The greatest top, and above it: the stack's range, _r_debug's page past
  # the end of user space, past 47 bits, past 64 bits.
  "0x7ffbff6ff000|=0x7ffbff6ff000"
  "140720299044864|=0x7ffbff6ff000"
  "0x7ffbff700000|${stack}"
  "0x7ffc00000000|${stack}"
  "0x7fffffffe000|${stack}"
  "0x7ffffffff000|${beyond}"
  "0x800000000000|${beyond}"
  "0xffffffffffff|${beyond}"
  "0x1000000000000|${beyond}"
  "0xffffffffffffffff|${beyond}"
  "0x10000000000000000|${beyond}"
  "0x7fffffffffffffff|${beyond}"
  "140737488351232|${beyond}"
  "999999999999999|${beyond}"
  "1000000000000000|${beyond}"
  "9223372036854775807|${beyond}"
  "9223372036854775808|${beyond}"
  "99999999999999999999|${beyond}"
  "0x40000800|is not a multiple of the page size, 4096"
  "0x40000400|is not a multiple of the page size, 4096"
  "0x40000001|is not a multiple of the page size, 4096"
  "1073743872|is not a multiple of the page size"
  "1GiB|is not a number"
  "-4096|is not a number"
  "0040|is not a number"
  "0x|is not a number"
  "0x40000000 |is not a number"
  "|is not a number")

foreach(row IN LISTS reserve_cases)
  split_row("${row}" value want)
  hoist_check_reserve_top("${value}" hex error)
  expect(HOIST_RESERVE_TOP "${value}" "${hex}" "${error}" "${want}")
endforeach()

# A message is one text, not a CMake list: its own ";" stays the only one.
hoist_check_reserve_top(0x7ffc00000000 hex error)
string(CONCAT want "HOIST_RESERVE_TOP (0x7ffc00000000) leaves the stack too little room: the "
       "kernel may start it as low as 0x7ffc00000000 and keeps the 8 MiB of its limit and a "
       "1 MiB gap below it free; the greatest top is 0x7ffbff6ff000")
if(NOT error STREQUAL want)
  message(SEND_ERROR "HOIST_RESERVE_TOP 0x7ffc00000000: want '${want}', got '${error}'")
endif()

# The same check for arm64 kernels of each VA size (HOIST_VA_BITS), the
# image linked for 64 KiB pages: "BITS VALUE|RESULT".  39 bits, the
# default, holds less than 512 GiB; 48 and 52 bits the least of their page
# sizes' tops (64 KiB pages, whose stack gap is 16 MiB; 16 KiB pages, which
# a 52-bit kernel lays out in 47 bits).
set(arm64_cases
  "39 0x7fbf700000|=0x7fbf700000"
  "39 0x7fbf710000|leaves the stack too little room: the kernel may start it as low as 0x7fc0001000 and keeps the 8 MiB of its limit and a 1 MiB gap below it free"
  "39 0x8000000000|lies beyond user space of a 39-bit kernel (HOIST_VA_BITS): the greatest top is 0x7fbf700000"
  "39 0x1000000000|=0x1000000000"
  "39 0x40001000|is not a multiple of the page size, 65536"
  "42 0x3ffbe800000|=0x3ffbe800000"
  "42 0x3ffbe810000|leaves the stack too little room"
  "48 0xffffbe800000|=0xffffbe800000"
  "48 0xffffbf700000|leaves the stack too little room: with 64 KiB pages the kernel may start it as low as 0xffffc0010000 and keeps the 8 MiB of its limit and a 16 MiB gap below it free"
  "48 0x600000000000|=0x600000000000"
  "52 0x7fffbf400000|=0x7fffbf400000"
  "52 0x7fffbf410000|leaves the stack too little room: with 16 KiB pages")
foreach(row IN LISTS arm64_cases)
  split_row("${row}" value want)
  string(REGEX REPLACE " .*" "" bits "${value}")
  string(REGEX REPLACE "^[0-9]+ " "" top "${value}")
  hoist_address_space(aarch64 ${bits} 65536)
  hoist_check_reserve_top("${top}" hex error)
  expect(HOIST_RESERVE_TOP "${top}" "${hex}" "${error}" "${want}")
endforeach()

# A VA size the architecture does not have.
foreach(row "aarch64 40|HOIST_VA_BITS (40) is not a user-space size of arm64 Linux: give one of 39, 42, 47, 48, 52"
            "x86_64 48|HOIST_VA_BITS (48) is not a user-space size of x86-64 Linux: give one of 47, 56"
            "x86_64 56|")
  split_row("${row}" value want)
  string(REPLACE " " ";" args "${value}")
  hoist_address_space(${args} 4096)
  if(NOT HOIST_VA_ERROR STREQUAL want)
    message(SEND_ERROR "HOIST_VA_BITS '${value}': want '${want}', got '${HOIST_VA_ERROR}'")
  endif()
endforeach()
hoist_address_space(x86_64 47 4096)

set(phnum_between "must be between 1 and 1170, in decimal without leading zeros")
set(phnum_cases
  "1|=ok"
  "12|=ok"
  "64|=ok"
  "1170|=ok"
  # A compile definition 0012 would be octal, 10.
  "0012|${phnum_between}"
  "012|${phnum_between}"
  "01|${phnum_between}"
  "11700|${phnum_between}"
  "00064|${phnum_between}"
  "0|${phnum_between}"
  "1171|${phnum_between}"
  "01171|${phnum_between}"
  "99999999999999999999|${phnum_between}"
  "-1|${phnum_between}"
  "12 |${phnum_between}"
  "twelve|${phnum_between}"
  "|${phnum_between}")

foreach(row IN LISTS phnum_cases)
  split_row("${row}" value want)
  hoist_check_max_phnum("${value}" error)
  set(accepted "")
  if(error STREQUAL "")
    set(accepted ok)
  endif()
  expect(HOIST_MAX_PHNUM "${value}" "${accepted}" "${error}" "${want}")
endforeach()

# 1170 tables of 56 bytes fit the kernel's 64 KiB, one more does not.
math(EXPR largest "${HOIST_MAX_PHNUM_LIMIT} * 56")
math(EXPR one_more "${largest} + 56")
if(largest GREATER 65536 OR NOT one_more GREATER 65536)
  message(SEND_ERROR "HOIST_MAX_PHNUM_LIMIT ${HOIST_MAX_PHNUM_LIMIT} is not the kernel's limit")
endif()
