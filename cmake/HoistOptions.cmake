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

# The user spaces Linux gives a process, per architecture and VA size, the
# smallest first: the sizes each architecture documents, with the page sizes
# each comes with.  x86-64: 47 bits under 4-level paging, 56 under 5 levels
# (LA57), which lays a process out below 47 bits all the same.  arm64: 39
# bits (4 KiB pages), 42 (64 KiB), 47 (16 KiB), 48 (any), 52 (64 KiB, or
# 4 and 16 KiB with LPA2), which lays a process out below 48 bits (47 with
# 16 KiB pages).  The same
# arithmetic as hoist's own (loader/address_space.h, loader/arch/*/
# user_space.h); the unit tests compare the two.
set(HOIST_VA_BITS_x86_64 47 56)
set(HOIST_VA_PAGES_x86_64_47 4096)
set(HOIST_VA_PAGES_x86_64_56 4096)
set(HOIST_VA_BITS_aarch64 39 42 47 48 52)
set(HOIST_VA_PAGES_aarch64_39 4096)
set(HOIST_VA_PAGES_aarch64_42 65536)
set(HOIST_VA_PAGES_aarch64_47 16384)
set(HOIST_VA_PAGES_aarch64_48 4096 16384 65536)
set(HOIST_VA_PAGES_aarch64_52 4096 16384 65536)
set(HOIST_ARCH_NAME_x86_64 x86-64)
set(HOIST_ARCH_NAME_aarch64 arm64)

# hoist_user_space(ARCH VA_BITS PAGE PREFIX): PREFIX_END, where the kernel
# lays a process out below; PREFIX_LOWEST_STACK, the lowest place it may
# start the stack; PREFIX_GAP, the gap it keeps below the stack's limit;
# PREFIX_GREATEST, the greatest top (_r_debug's page then ends where the
# 8 MiB of the default stack limit and that gap end below the lowest stack;
# above it the exec fails, after the old program is gone, or the stack
# cannot reach its limit, in a share of starts).  Multiples of PAGE.
function(hoist_user_space arch va page prefix)
  if(arch STREQUAL "x86_64")
    # TASK_SIZE, less its top page; STACK_RND_MASK pages of 4 KiB.
    math(EXPR end "(1 << 47) - 4096" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR random "0x3fffff << 12")
  else()
    # A 52-bit kernel lays a process out below 2^48, or 2^47 with 16 KiB
    # pages (its VA_BITS_MIN).
    set(bits ${va})
    if(bits GREATER 48 AND page EQUAL 16384)
      set(bits 47)
    elseif(bits GREATER 48)
      set(bits 48)
    endif()
    math(EXPR end "1 << ${bits}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR random "(0x3ffff << 12) & ~(${page} - 1)")
  endif()
  math(EXPR gap "256 * ${page}")
  math(EXPR lowest "${end} - ${random}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR greatest "${lowest} - (8 << 20) - ${gap} - ${page}" OUTPUT_FORMAT HEXADECIMAL)
  set(${prefix}_END ${end} PARENT_SCOPE)
  set(${prefix}_LOWEST_STACK ${lowest} PARENT_SCOPE)
  set(${prefix}_GAP ${gap} PARENT_SCOPE)
  set(${prefix}_GREATEST ${greatest} PARENT_SCOPE)
endfunction()

# hoist_address_space(ARCH VA_BITS LINK_PAGE): the bounds configure checks a
# top against, for every kernel of ARCH with VA_BITS: HOIST_USER_SPACE_END,
# HOIST_RESERVE_MAX (the least of the greatest tops of its page sizes, as a
# multiple of LINK_PAGE, the page the image is linked for) and, for the
# message, HOIST_STACK_ROOM (where and how the stack is kept free);
# HOIST_VA_ERROR is the message when VA_BITS is none of ARCH's.
function(hoist_address_space arch va link_page)
  set(error "")
  list(FIND HOIST_VA_BITS_${arch} "${va}" known)
  if(known LESS 0)
    list(JOIN HOIST_VA_BITS_${arch} ", " sizes)
    string(CONCAT error "HOIST_VA_BITS (${va}) is not a user-space size of "
                        "${HOIST_ARCH_NAME_${arch}} Linux: give one of ${sizes}")
    list(GET HOIST_VA_BITS_${arch} 0 va)
  endif()
  set(max "")
  list(LENGTH HOIST_VA_PAGES_${arch}_${va} page_sizes)
  foreach(page IN LISTS HOIST_VA_PAGES_${arch}_${va})
    hoist_user_space(${arch} ${va} ${page} space)
    math(EXPR greatest "${space_GREATEST} / ${link_page} * ${link_page}" OUTPUT_FORMAT HEXADECIMAL)
    if(max STREQUAL "" OR greatest LESS max)
      set(max ${greatest})
      math(EXPR gap_mib "${space_GAP} >> 20")
      string(CONCAT room "the kernel may start it as low as ${space_LOWEST_STACK} and keeps "
                         "the 8 MiB of its limit and a ${gap_mib} MiB gap below it free")
      if(page_sizes GREATER 1)
        math(EXPR page_kib "${page} >> 10")
        set(room "with ${page_kib} KiB pages ${room}")
      endif()
    endif()
  endforeach()
  set(HOIST_USER_SPACE_END ${space_END} PARENT_SCOPE)
  set(HOIST_RESERVE_MAX ${max} PARENT_SCOPE)
  set(HOIST_STACK_ROOM "${room}" PARENT_SCOPE)
  set(HOIST_ADDRESS_SPACE_PAGE ${link_page} PARENT_SCOPE)
  if(arch STREQUAL "x86_64")
    set(HOIST_VA_NOTE "" PARENT_SCOPE)
  else()
    set(HOIST_VA_NOTE " of a ${va}-bit kernel (HOIST_VA_BITS)" PARENT_SCOPE)
  endif()
  set(HOIST_VA_ERROR "${error}" PARENT_SCOPE)
endfunction()

# hoist_greatest_tops(ARCH LINK_PAGE OUT_VAR): OUT_VAR is the list of
# VA:PAGE:TOP, the greatest top of each kind of kernel of ARCH.
function(hoist_greatest_tops arch link_page out_var)
  set(rows)
  foreach(va IN LISTS HOIST_VA_BITS_${arch})
    foreach(page IN LISTS HOIST_VA_PAGES_${arch}_${va})
      hoist_user_space(${arch} ${va} ${page} space)
      math(EXPR top "${space_GREATEST} / ${link_page} * ${link_page}" OUTPUT_FORMAT HEXADECIMAL)
      list(APPEND rows "${va}:${page}:${top}")
    endforeach()
  endforeach()
  set(${out_var} ${rows} PARENT_SCOPE)
endfunction()

# x86-64 with 47 bits unless the build names another (CMakeLists.txt).
hoist_address_space(x86_64 47 4096)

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
    string(CONCAT error "${what} lies beyond user space${HOIST_VA_NOTE}: "
                        "the greatest top is ${HOIST_RESERVE_MAX}")
  else()
    math(EXPR hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR from_min "${value} - ${HOIST_RESERVE_MIN}")
    math(EXPR from_max "${value} - ${HOIST_RESERVE_MAX}")
    math(EXPR from_user_end "${value} - ${HOIST_USER_SPACE_END}")
    math(EXPR page_offset "${value} % ${HOIST_ADDRESS_SPACE_PAGE}")
    if(NOT from_user_end LESS 0)
      string(CONCAT error "${what} lies beyond user space${HOIST_VA_NOTE}: "
                          "the greatest top is ${HOIST_RESERVE_MAX}")
    elseif(from_max GREATER 0)
      string(CONCAT error "${what} leaves the stack too little room: ${HOIST_STACK_ROOM}; "
                          "the greatest top is ${HOIST_RESERVE_MAX}")
    elseif(NOT page_offset EQUAL 0)
      set(error "${what} is not a multiple of the page size, ${HOIST_ADDRESS_SPACE_PAGE}")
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
