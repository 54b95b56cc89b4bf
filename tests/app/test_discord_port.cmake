# The one test of the product's fixed Discord port: one program at a time may hold it.
set(ULVO_TEST_PROPERTIES RESOURCE_LOCK port53682)
