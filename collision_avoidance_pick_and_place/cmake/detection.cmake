# crate_locator and fake_scan_source: programs, tests and benchmark.
