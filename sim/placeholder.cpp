// Placeholder so the simulator library has a source; removed when it is built.
