package winesupport;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.security.Provider;
import java.security.SecureRandomSpi;

/**
 * The first security provider of every Java VM of the tests under Wine: a SecureRandom that reads
 * the machine's /dev/urandom (the drive Z: of Wine is its root). JDK 21 and later seed their own
 * SecureRandoms with the names of the network adapters, whose native call needs
 * GetAnycastIpAddressTable, which Wine 8.0's IPHLPAPI.DLL does not have: the VM then ends with
 * "Internal Error (0xc06d007f)" at the first SecureRandom that anything makes. On Windows this
 * provider is never installed.
 */
public final class UrandomProvider extends Provider {
  private static final long serialVersionUID = 1L;

  public UrandomProvider() {
    super("WineUrandom", "1.0", "SecureRandom from /dev/urandom, for the tests under Wine");
    put("SecureRandom.Urandom", Spi.class.getName());
    put("SecureRandom.Urandom ThreadSafe", "true");
  }

  /** Reads each request from the device; seeds add nothing to what the kernel mixes. */
  public static final class Spi extends SecureRandomSpi {
    private static final long serialVersionUID = 1L;
    private static final String DEVICE = "Z:\\dev\\urandom";

    @Override
    protected void engineSetSeed(byte[] seed) {}

    @Override
    protected void engineNextBytes(byte[] bytes) {
      try (InputStream in = new FileInputStream(DEVICE)) {
        int at = 0;
        while (at < bytes.length) {
          int n = in.read(bytes, at, bytes.length - at);
          if (n < 0) {
            throw new IOException(DEVICE + " ended");
          }
          at += n;
        }
      } catch (IOException e) {
        throw new UncheckedIOException(e);
      }
    }

    @Override
    protected byte[] engineGenerateSeed(int numBytes) {
      byte[] seed = new byte[numBytes];
      engineNextBytes(seed);
      return seed;
    }
  }
}
