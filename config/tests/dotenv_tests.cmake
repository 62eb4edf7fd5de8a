# .env loader tests
zembo_test(dotenv_test SOURCES dotenv_test.cpp LIBS zembo_config)
