// Ports on 127.0.0.1 for the benchmarks that start a ROS master of their own
#ifndef CELL_BENCH_LOCAL_PORTS_H
#define CELL_BENCH_LOCAL_PORTS_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <string>

namespace cell_bench
{
/// A port nobody listens on just now; -1 when none is found
inline int freePort()
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
  {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0)
  {
    close(fd);
  }
  return port;
}

/// The pid that the program listening on 127.0.0.1:port gives as its own (getPid, which a ROS master and every node
/// answer), asked in the name of `caller`; 0 when nothing listens there or the answer is none
inline int listenerPid(int port, const std::string& caller)
{
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool listening = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (fd >= 0)
  {
    close(fd);
  }
  if (!listening)
  {
    return 0;
  }
  XmlRpc::XmlRpcClient client("127.0.0.1", port, "/");
  XmlRpc::XmlRpcValue request, response;
  request[0] = caller;
  if (!client.execute("getPid", request, response) || client.isFault() ||
      response.getType() != XmlRpc::XmlRpcValue::TypeArray || response.size() != 3 ||
      response[2].getType() != XmlRpc::XmlRpcValue::TypeInt)
  {
    return 0;
  }
  return static_cast<int>(response[2]);
}
}  // namespace cell_bench

#endif  // CELL_BENCH_LOCAL_PORTS_H
