# The AHCI driver as the frame dispatches it (controller type 1) on the simulated StorPort and the AHCI kit,
# with the test-only creation step: shared by the AHCI tests and benchmarks, so it builds without the tests.
find_package(GTest REQUIRED)
add_library(ahci_stack STATIC ${CMAKE_CURRENT_LIST_DIR}/ahci_stack.cpp ${CMAKE_CURRENT_LIST_DIR}/ahci_create.cpp)
target_link_libraries(ahci_stack PUBLIC -Wl,--start-group pellmor_virtmini pellmor_tier pellmor_nvme pellmor_ahci
  -Wl,--end-group simhw platform_sim GTest::gtest)
target_include_directories(ahci_stack PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/ahci)
