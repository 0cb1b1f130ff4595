#include "Low/Low.h"
#include "High/High.h"
#include <vector>
#include <sys/socket.h>
#include <High/High.h>
