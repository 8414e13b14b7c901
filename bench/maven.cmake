# The Java benchmarks' jars from Maven Central, each pinned by version and SHA-256: JMH (the
# harness, its annotation processor and what they need) and JNA (whose jar carries the natives of
# every platform it supports, Windows' included; Debian's libjna-java has Linux's alone). Each is
# fetched once into MELVARIN_MAVEN_CACHE and checked against its hash every time it is used, so a
# jar that is not the pinned one, fetched or found, stops the build.
set(MELVARIN_MAVEN_REPOSITORY "https://repo1.maven.org/maven2" CACHE STRING
    "The Maven repository the benchmarks' jars are fetched from")
set(MELVARIN_MAVEN_CACHE "${PROJECT_SOURCE_DIR}/build/deps/maven" CACHE PATH
    "Where the benchmarks' jars from Maven are kept between builds")

# melvarin_maven_jar(VARIABLE GROUP ARTIFACT VERSION SHA256): the jar's path in VARIABLE.
function(melvarin_maven_jar variable group artifact version sha256)
  string(REPLACE "." "/" _group_path "${group}")
  set(_relative "${_group_path}/${artifact}/${version}/${artifact}-${version}.jar")
  set(_file "${MELVARIN_MAVEN_CACHE}/${_relative}")
  if(EXISTS "${_file}")
    file(SHA256 "${_file}" _found)
    if(NOT _found STREQUAL sha256)
      message(FATAL_ERROR "${_file}: SHA-256 ${_found}, not the pinned ${sha256}: remove it")
    endif()
  else()
    message(STATUS "Fetching ${group}:${artifact}:${version} from ${MELVARIN_MAVEN_REPOSITORY}")
    file(DOWNLOAD "${MELVARIN_MAVEN_REPOSITORY}/${_relative}" "${_file}.part"
         EXPECTED_HASH SHA256=${sha256} TLS_VERIFY ON STATUS _status)
    list(GET _status 0 _code)
    if(NOT _code EQUAL 0)
      file(REMOVE "${_file}.part")
      list(GET _status 1 _message)
      message(FATAL_ERROR "Fetching ${group}:${artifact}:${version} failed: ${_message}")
    endif()
    file(RENAME "${_file}.part" "${_file}")
  endif()
  set(${variable} "${_file}" PARENT_SCOPE)
endfunction()

melvarin_maven_jar(MELVARIN_JMH_CORE_JAR org.openjdk.jmh jmh-core 1.37
                   dc0eaf2bbf0036a70b60798c785d6e03a9daf06b68b8edb0f1ba9eb3421baeb3)
melvarin_maven_jar(MELVARIN_JMH_PROCESSOR_JAR org.openjdk.jmh jmh-generator-annprocess 1.37
                   6a5604b5b804e0daca1145df1077609321687734a8b49387e49f10557c186c77)
# jmh-core's two dependencies, at the versions its POM names.
melvarin_maven_jar(MELVARIN_JOPT_SIMPLE_JAR net.sf.jopt-simple jopt-simple 5.0.4
                   df26cc58f235f477db07f753ba5a3ab243ebe5789d9f89ecf68dd62ea9a66c28)
melvarin_maven_jar(MELVARIN_COMMONS_MATH_JAR org.apache.commons commons-math3 3.6.1
                   1e56d7b058d28b65abd256b8458e3885b674c1d588fa43cd7d1cbb9c7ef2b308)
melvarin_maven_jar(MELVARIN_JNA_JAR net.java.dev.jna jna 5.17.0
                   b3a9408e7c51e08ef0e3bfcc08f443f6ec0f6191ba8cd7c18d53d2b22e5bdbc0)
set(MELVARIN_JMH_JARS "${MELVARIN_JMH_CORE_JAR}" "${MELVARIN_JOPT_SIMPLE_JAR}"
    "${MELVARIN_COMMONS_MATH_JAR}")
