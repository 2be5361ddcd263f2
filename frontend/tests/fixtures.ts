import type { ScanBooking, ScanFile, ScanResult, UnmatchedCluster } from "../src/native/types";

export function file(index: number, minute: number, category?: ScanFile["category"], fileName = `IMG_${1000 + index}.CR3`): ScanFile {
  const timestamp = new Date(Date.UTC(2024, 4, 6, 14, 0, 0) + minute * 60_000).toISOString();
  return { fileName, timestamp, index, isVideo: fileName.toLowerCase().endsWith(".mp4"), ...(category ? { category } : {}) };
}

export function booking(id: string, files: ScanFile[], more: Partial<ScanBooking> = {}): ScanBooking {
  const counts = { aerial: 0, interior: 0, exterior: 0 };
  for (const f of files) if (f.category) counts[f.category] += 1;
  return {
    id,
    address: `${id} Main St, Springfield`,
    clientName: `Client ${id}`,
    startTime: files[0]?.timestamp ?? "2024-05-06T14:00:00Z",
    fileCount: files.length,
    videoCount: files.filter((f) => f.isVideo).length,
    firstTime: files[0]?.timestamp ?? null,
    lastTime: files[files.length - 1]?.timestamp ?? null,
    files,
    alreadyIngested: false,
    existingFileCount: 0,
    visionMatched: false,
    appointments: null,
    categoryCounts: counts,
    ...more,
  };
}

export function cluster(id: string, files: ScanFile[], place: string | null = "9 Elm Rd, Shelbyville, IL"): UnmatchedCluster {
  return {
    id,
    fileCount: files.length,
    firstTime: files[0]?.timestamp ?? null,
    lastTime: files[files.length - 1]?.timestamp ?? null,
    files,
    lat: 1,
    lng: 2,
    place,
    city: "Shelbyville",
    state: "IL",
    postalCode: "62565",
  };
}

export function scan(bookings: ScanBooking[], clusters: UnmatchedCluster[] = [], extraBookings: ScanBooking[] = []): ScanResult {
  const all = [...bookings, ...extraBookings].map((b) => ({ id: b.id, address: b.address, clientName: b.clientName, startTime: b.startTime }));
  const files = [...bookings.flatMap((b) => b.files), ...clusters.flatMap((c) => c.files)];
  return {
    bookings,
    allBookings: all,
    unmatchedClusters: clusters,
    totalFilesOnCard: files.length,
    totalVideoCount: files.filter((f) => f.isVideo).length || null,
    categoriesFromExposureOnly: false,
  };
}
