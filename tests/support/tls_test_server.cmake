# The loopback TLS server of tests/support as a library, made once by whichever test folder,
# benchmark or end-to-end build includes this file first.
if(NOT TARGET orva_test_tls)
  add_library(orva_test_tls STATIC ${PROJECT_SOURCE_DIR}/tests/support/tls_test_server.cpp)
  target_include_directories(orva_test_tls PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(orva_test_tls PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()
