package melvarin.bench;

import java.security.GeneralSecurityException;
import java.security.Provider;
import java.security.SecureRandom;
import java.security.SecureRandomSpi;

/**
 * For the benchmarks' Windows VM under Wine only (wine.security puts it first): a SecureRandom
 * that never asks the JDK's seed generator. That generator always mixes in the network adapters'
 * list, and under Wine 8 reading it ends the VM (net.dll needs GetAnycastIpAddressTable, which
 * Wine's iphlpapi lacks), so the first temporary file — JNA unpacking its DLL, JMH talking to its
 * forks — would crash the benchmark. Its numbers name temporary files and nothing else; it is no
 * source of secrets, and is never part of the library.
 */
public final class WineRandomProvider extends Provider {
  private static final long serialVersionUID = 1L;

  public WineRandomProvider() {
    super("MelvarinWineRandom", "1.0", "SHA1PRNG seeded without the network adapters' list");
    putService(
        new Service(this, "SecureRandom", "SeededSHA1PRNG", Spi.class.getName(), null, null));
  }

  /** SHA1PRNG, seeded before its first use from the clocks and the process. */
  public static final class Spi extends SecureRandomSpi {
    private static final long serialVersionUID = 1L;
    private final SecureRandom random;

    public Spi() throws GeneralSecurityException {
      random = SecureRandom.getInstance("SHA1PRNG", "SUN");
      long pid = ProcessHandle.current().pid();
      random.setSeed(System.nanoTime() ^ System.currentTimeMillis() << 20 ^ pid << 40
          ^ System.identityHashCode(this));
    }

    @Override
    protected void engineSetSeed(byte[] seed) {
      random.setSeed(seed);
    }

    @Override
    protected void engineNextBytes(byte[] bytes) {
      random.nextBytes(bytes);
    }

    @Override
    protected byte[] engineGenerateSeed(int count) {
      byte[] seed = new byte[count];
      random.nextBytes(seed);
      return seed;
    }
  }
}
