# Reliability: the settings file under a killed writer, a file-size limit and
# a full disk; hand-edited settings and language files; file modes.
sorvane_test(NAME reliability_crash
  SOURCES reliability/SettingsCrashTest.cpp reliability/WriteFailureTest.cpp
  LIBS sorvane_platform)
sorvane_test(NAME reliability_files
  SOURCES reliability/EditedFilesTest.cpp
  LIBS sorvane_common)
