# Writes zelkctl's manual page from the program's own help texts, so that the page
# says what the built program does. Run as a script after zelkctl is built:
#   cmake -DZELKCTL=<program> -DOUTPUT=<zelkctl.1> -DVERSION=<x.y.z.w> -P ZelkManPage.cmake
#
# "zelkctl --help" gives the description, the command list and the exit codes;
# "zelkctl <command> --help" each command's section. In a help text:
#   "Usage: ..." and the lines under it     the command's synopsis (kept as written)
#   "  -x, --option VALUE   what it does"   an option (its description may go on in
#                                           lines indented further)
#   any other indented line                 kept as written (examples, lists); a
#                                           line after one that ends in a backslash
#                                           goes on that example
#   a line that is not indented             running text
# Running text and an option's description are filled: their lines are joined into
# one, so that a line break in the help text is never taken for the end of a sentence.
# Blocks of the main help that start with "Options:", "Exit codes:", "Examples:" or
# "Environment:" become sections of their own.
cmake_minimum_required(VERSION 3.25)

foreach(var ZELKCTL OUTPUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ZelkManPage.cmake: -D${var}=... is required")
  endif()
endforeach()

# CMake lists are split on ';' and kept together between '[' and ']', and a backslash
# before the ';' that ends a line would join it to the next: the help texts hold all
# three, so they travel as placeholders until a line is written out.
set(_backslash "@ZELK_BACKSLASH@")
set(_semi "@ZELK_SEMICOLON@")
set(_open "@ZELK_OPEN@")
set(_close "@ZELK_CLOSE@")

function(_help_lines out)
  execute_process(COMMAND "${ZELKCTL}" ${ARGN} --help
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ZelkManPage.cmake: \"zelkctl ${ARGN} --help\" failed (${rc}): ${error}")
  endif()
  string(REPLACE "\\" "${_backslash}" text "${text}")
  string(REPLACE ";" "${_semi}" text "${text}")
  string(REPLACE "[" "${_open}" text "${text}")
  string(REPLACE "]" "${_close}" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# A text as roff: backslashes and hyphens escaped, a leading '.' or '\'' kept as text.
function(_roff out text)
  string(REPLACE "${_semi}" ";" text "${text}")
  string(REPLACE "${_open}" "[" text "${text}")
  string(REPLACE "${_close}" "]" text "${text}")
  string(REPLACE "${_backslash}" "\\" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An option's tag: the option words bold, their values italic.
function(_option_tag out text)
  string(REPLACE " " ";" words "${text}")
  set(tag "")
  foreach(word ${words})
    if(word STREQUAL "")
      continue()
    endif()
    set(comma "")
    if(word MATCHES "^(.*),$")
      set(word "${CMAKE_MATCH_1}")
      set(comma ",")
    endif()
    _roff(word "${word}")
    if(word MATCHES "^\\\\-")
      string(APPEND tag "\\fB${word}\\fR${comma} ")
    else()
      string(APPEND tag "\\fI${word}\\fR${comma} ")
    endif()
  endforeach()
  string(STRIP "${tag}" tag)
  set(${out} "${tag}" PARENT_SCOPE)
endfunction()

# Ends a block of lines kept as written (a synopsis, an example), in _body.
macro(_end_kept_lines)
  if(state STREQUAL "pre" OR state STREQUAL "usage")
    string(APPEND roff ".fi\n")
  endif()
  if(state STREQUAL "pre")
    string(APPEND roff ".RE\n")
  endif()
endmacro()

# Puts the text on the last line of the roff in the variable, after a blank: the lines
# of one paragraph or description become one filled line.
function(_append_filled var text)
  string(REGEX REPLACE "\n$" "" roff "${${var}}")
  set(${var} "${roff} ${text}\n" PARENT_SCOPE)
endfunction()

# The line without the two blanks that indent the help's blocks. (A REGEX REPLACE of
# "^  " would take every pair of leading blanks: its "^" matches again after each.)
function(_unindent out line)
  if(line MATCHES "^  ")
    string(SUBSTRING "${line}" 2 -1 line)
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Whether the next line of an example goes on this one: it ends in a backslash.
function(_continues out line)
  if(line MATCHES "${_backslash}$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The help lines in the list variable as man page body text (see the head of this
# file). The list is passed by name: blank lines would be lost as arguments.
function(_body out list)
  set(roff "")
  set(state none)   # none, text, option, pre, usage
  set(gap TRUE)     # a blank line since the last text
  set(continued FALSE) # the last example line ended in a backslash
  set(option_indent 0)
  foreach(line IN LISTS ${list})
    set(indent 0)
    if(line MATCHES "^( +)")
      string(LENGTH "${CMAKE_MATCH_1}" indent)
    endif()
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "")
      _end_kept_lines()
      set(state none)
      set(gap TRUE)
      continue()
    endif()

    if(state STREQUAL "usage" AND indent GREATER 0)
      _roff(text "${stripped}")
      string(APPEND roff "${text}\n")
      continue()
    endif()
    if(state STREQUAL "option" AND indent GREATER_EQUAL option_indent)
      _roff(text "${stripped}")
      if(described)
        _append_filled(roff "${text}")
      else()
        string(APPEND roff "${text}\n")
        set(described TRUE)
      endif()
      continue()
    endif()
    if(state STREQUAL "pre" AND indent GREATER 0 AND (continued OR NOT stripped MATCHES "^-"))
      _unindent(kept "${line}")
      _roff(text "${kept}")
      string(APPEND roff "${text}\n")
      _continues(continued "${line}")
      continue()
    endif()
    _end_kept_lines()

    if(indent EQUAL 0 AND stripped MATCHES "^Usage: *(.*)$")
      _roff(text "${CMAKE_MATCH_1}")
      string(APPEND roff ".PP\n.nf\n${text}\n")
      set(state usage)
    elseif(indent GREATER 0 AND indent LESS_EQUAL 6 AND stripped MATCHES "^(-[^ ]*( [^ ]+)*)(  +(.*))?$")
      # "--opt VALUE   description": the tag ends at the first run of two spaces.
      set(description "${CMAKE_MATCH_4}")
      _option_tag(tag "${CMAKE_MATCH_1}")
      string(APPEND roff ".TP\n${tag}\n")
      set(described FALSE)
      if(NOT description STREQUAL "")
        _roff(text "${description}")
        string(APPEND roff "${text}\n")
        set(described TRUE)
      endif()
      math(EXPR option_indent "${indent} + 3")
      set(state option)
    elseif(indent GREATER 0)
      _unindent(kept "${line}")
      _roff(text "${kept}")
      string(APPEND roff ".PP\n.RS 2\n.nf\n${text}\n")
      set(state pre)
      _continues(continued "${line}")
    else()
      _roff(text "${stripped}")
      if(gap OR NOT state STREQUAL "text")
        string(APPEND roff ".PP\n${text}\n")
      else()
        _append_filled(roff "${text}")
      endif()
      set(state text)
    endif()
    set(gap FALSE)
  endforeach()
  _end_kept_lines()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

# ---- The main help: its blocks sorted into the page's sections --------------
_help_lines(main_lines)
set(commands "")
set(summaries "")
set(description "")
set(option_lines "")
set(exit_lines "")
set(example_lines "")
set(environment_lines "")
set(block "")
list(APPEND main_lines "")
foreach(line IN LISTS main_lines)
  if(NOT line STREQUAL "")
    list(APPEND block "${line}")
    continue()
  endif()
  if(block STREQUAL "")
    continue()
  endif()
  list(POP_FRONT block first)
  set(rest "${block}")
  list(PREPEND block "${first}")
  if(first MATCHES "^Commands:")
    foreach(entry IN LISTS rest)
      if(entry MATCHES "^  +([a-z][a-z0-9-]*)  +(.*)$")
        list(APPEND commands "${CMAKE_MATCH_1}")
        list(APPEND summaries "${CMAKE_MATCH_2}")
      endif()
    endforeach()
  elseif(first MATCHES "^Options:")
    list(APPEND option_lines ${rest})
  elseif(first MATCHES "^Exit (codes|status):")
    list(APPEND exit_lines ${rest})
  elseif(first MATCHES "^Examples?:")
    list(APPEND example_lines ${rest} "")
  elseif(first MATCHES "^Environment:")
    list(APPEND environment_lines ${rest})
  elseif(first MATCHES "^Usage:" OR first MATCHES "^Run \"zelkctl <command> --help\"")
    # The synopsis is the page's own; the pointer to per-command help is the page.
  else()
    list(APPEND description ${block} "")
  endif()
  set(block "")
endforeach()
if(commands STREQUAL "")
  message(FATAL_ERROR "ZelkManPage.cmake: \"zelkctl --help\" lists no commands")
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)
set(page ".\\\" -*- coding: UTF-8 -*-\n")
string(APPEND page ".\\\" Made from zelkctl's own help texts when zelkctl is built; edit those, not this.\n")
string(APPEND page ".TH ZELKCTL 1 \"${date}\" \"zelkctl ${VERSION}\" \"KORVA Zelk Loader\"\n")
# Left-adjusted, unhyphenated: option names and addresses are never split.
string(APPEND page ".nh\n.ad l\n")
string(APPEND page ".SH NAME\nzelkctl \\- find, update and set up KORVA Zelk devices from a terminal\n")
string(APPEND page ".SH SYNOPSIS\n.B zelkctl\n.I command\n.RI [ options ]\n.br\n.B zelkctl\n.I command\n.B \\-\\-help\n"
                   ".br\n.B zelkctl \\-\\-help\n")

_body(text description)
string(APPEND page ".SH DESCRIPTION\n${text}")
string(APPEND page ".PP\nEach command works on its own; one device's failure never stops the others. "
                   "Run \\fBzelkctl\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR for the options of the installed version.\n")

if(option_lines)
  _body(text option_lines)
  string(APPEND page ".SH OPTIONS\n${text}")
endif()

string(APPEND page ".SH COMMANDS\n")
list(LENGTH commands count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET commands ${i} command)
  list(GET summaries ${i} summary)
  _help_lines(lines ${command})
  _roff(summary "${summary}")
  _body(text lines)
  string(APPEND page ".SS ${command}\n${summary}.\n${text}")
endforeach()

string(APPEND page ".SH EXIT STATUS\n")
foreach(line IN LISTS exit_lines)
  if(line MATCHES "^ *([0-9]+) +(.*)$")
    _roff(text "${CMAKE_MATCH_2}")
    string(APPEND page ".TP\n.B ${CMAKE_MATCH_1}\n${text}\n")
  endif()
endforeach()

# "  NAME   what it does" in the main help's environment block: one entry each.
set(environment "")
foreach(line IN LISTS environment_lines)
  if(line MATCHES "^ +([A-Za-z_][A-Za-z0-9_]*)  +(.*)$")
    _roff(text "${CMAKE_MATCH_2}")
    string(APPEND environment ".TP\n.B ${CMAKE_MATCH_1}\n${text}\n")
  elseif(NOT line STREQUAL "")
    # The entry's description goes on.
    string(STRIP "${line}" line)
    _roff(text "${line}")
    string(REGEX REPLACE "\n$" "" environment "${environment}")
    string(APPEND environment " ${text}\n")
  endif()
endforeach()
if(environment STREQUAL "")
  string(CONCAT environment ".TP\n.B NO_COLOR\nWhen set to any value, no colours are used on a terminal "
                            "(as with \\fB\\-\\-no\\-color\\fR where a command offers it).\n")
endif()
string(APPEND page ".SH ENVIRONMENT\n${environment}")

string(APPEND page ".SH EXAMPLES\n")
if(example_lines)
  _body(text example_lines)
  string(APPEND page "${text}")
else()
  string(APPEND page ".PP\nFind the devices, then update them all from a ZIP package and keep a report:\n"
                     ".PP\n.RS 4\n.nf\nzelkctl discover\n"
                     "zelkctl update \\-\\-targets site.txt firmware.zip \\-\\-report handover.html\n"
                     ".fi\n.RE\n.PP\nEach command's own examples are in its section above.\n")
endif()

string(APPEND page ".SH SEE ALSO\n.BR zelk\\-loader ,\nthe same jobs in a window;\n.BR zelk\\-sim ,\n"
                   "simulated devices for trying commands out.\n")
file(WRITE "${OUTPUT}" "${page}")
