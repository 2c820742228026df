cmake_minimum_required(VERSION 3.25)
# Writes the .moc file a Qt Test source includes, for the build without Qt: the table of the
# test class's private slots (each with its _data function when there is one), in declaration
# order as Qt Test runs them.
#   cmake -DSOURCE=tst_x.cpp -DOUTPUT=tst_x.moc -P mocLite.cmake
file(READ ${SOURCE} text)
string(REGEX MATCH "class[ \t\n]+([A-Za-z_][A-Za-z0-9_]*)[^{;]*:[ \t\n]*public[ \t\n]+QObject[ \t\n]*{"
       head "${text}")
if(NOT head)
    message(FATAL_ERROR "${SOURCE}: no class derived from QObject")
endif()
set(class ${CMAKE_MATCH_1})
string(FIND "${text}" "${head}" start)
string(SUBSTRING "${text}" ${start} -1 body)
string(FIND "${body}" "};" end)
string(SUBSTRING "${body}" 0 ${end} body)
# Only what follows "slots:" up to the next access label.
string(REGEX REPLACE "(public|protected|private)[ \t]*:" "@LABEL@" body "${body}")
string(REGEX REPLACE "(public|protected|private)[ \t]+slots[ \t]*:" "@SLOTS@" body "${body}")
string(REPLACE "@LABEL@" ";@LABEL@;" body "${body}")
string(REPLACE "@SLOTS@" ";@SLOTS@;" body "${body}")
string(REGEX REPLACE "//[^\n]*" "" body "${body}")
set(in_slots FALSE)
set(names)
foreach(part IN LISTS body)
    if(part STREQUAL "@SLOTS@")
        set(in_slots TRUE)
    elseif(part STREQUAL "@LABEL@")
        set(in_slots FALSE)
    elseif(in_slots)
        string(REGEX MATCHALL "void[ \t\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\n]*\\([ \t\n]*\\)" decls "${part}")
        foreach(decl IN LISTS decls)
            string(REGEX REPLACE "void[ \t\n]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" name "${decl}")
            list(APPEND names ${name})
        endforeach()
    endif()
endforeach()

set(special initTestCase cleanupTestCase init cleanup)
set(rows "")
set(hooks "")
foreach(name IN LISTS names)
    if(name IN_LIST special)
        string(APPEND hooks "        special.${name} = [&t] { t.${name}(); };\n")
    elseif(NOT name MATCHES "_data$")
        set(data "{}")
        if("${name}_data" IN_LIST names)
            set(data "[&t] { t.${name}_data(); }")
        endif()
        string(APPEND rows "            {\"${name}\", [&t] { t.${name}(); }, ${data}},\n")
    endif()
endforeach()

file(WRITE ${OUTPUT}.new "// Made by mocLite.cmake from ${SOURCE}.
template <>
struct qtestlite::Slots<${class}> {
    static int run(int argc, char **argv)
    {
        ${class} t;
        qtestlite::Special special;
${hooks}        return qtestlite::runTests(\"${class}\", argc, argv, {
${rows}        }, special);
    }
};
static const bool qtestliteRegistered = qtestlite::registerMain(&qtestlite::Slots<${class}>::run);
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
