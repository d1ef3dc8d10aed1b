# Foundation layers: profile file, common unit, version resource, platform
# helpers, daily log file, single-instance guard.
sorvane_test(NAME foundation_ini
  SOURCES foundation/IniFileTest.cpp
  LIBS sorvane_common)
sorvane_test(NAME foundation_common
  SOURCES foundation/StdCommTest.cpp foundation/LangTest.cpp foundation/ReplyTest.cpp
  LIBS sorvane_common)
sorvane_test(NAME foundation_version
  SOURCES foundation/VersionTest.cpp foundation/ElfBuilder.h
  LIBS sorvane_common)
sorvane_test(NAME foundation_platform
  SOURCES foundation/PlatformTest.cpp foundation/AsciiTest.cpp
  LIBS sorvane_common)
sorvane_test(NAME foundation_log
  SOURCES foundation/LogFileTest.cpp
  LIBS sorvane_log sorvane_common)
sorvane_test(NAME foundation_guard
  SOURCES foundation/InstanceGuardTest.cpp
  LIBS sorvane_common)
sorvane_test(NAME foundation_widgets
  SOURCES foundation/WidgetsTest.cpp
  LIBS sorvane_platform
  GUI)
