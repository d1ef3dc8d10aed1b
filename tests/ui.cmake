# Windows of the client: main window, notice window, news window, program start.
find_package(Qt6 REQUIRED COMPONENTS Test)

add_library(sorvane_ui_fixture STATIC ui/UiFixture.cpp ui/UiFixture.h)
target_link_libraries(sorvane_ui_fixture PUBLIC sorvane_testsupport sorvane_app Qt6::Test)

add_executable(ui_instance_child ui/InstanceChild.cpp)
target_link_libraries(ui_instance_child PRIVATE sorvane_app)

sorvane_test(NAME ui_main_window_test GUI
  SOURCES ui/MainWindowCreationTest.cpp ui/MainWindowFormTest.cpp ui/MainWindowPolishTest.cpp
  LIBS sorvane_ui_fixture)
sorvane_test(NAME ui_notice_news_test GUI
  SOURCES ui/NoticeNewsWindowTest.cpp
  LIBS sorvane_ui_fixture)
sorvane_test(NAME ui_instance_test GUI
  SOURCES ui/InstanceTest.cpp
  LIBS sorvane_ui_fixture)
add_executable(ui_args_child ui/ArgsChild.cpp)
target_link_libraries(ui_args_child PRIVATE sorvane_app)
target_compile_definitions(ui_instance_test PRIVATE SORVANE_INSTANCE_CHILD="$<TARGET_FILE:ui_instance_child>"
                                                   SORVANE_ARGS_CHILD="$<TARGET_FILE:ui_args_child>")
add_dependencies(ui_instance_test ui_instance_child ui_args_child)
