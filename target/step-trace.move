move --abs 10deg --wait
