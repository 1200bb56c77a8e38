// A phone app's view of the API, written only from docs/openapi.yaml: the types come from
// openapi-typescript, the calls from openapi-fetch, and `tsc --strict` must accept every
// operation. Run with node (after tools/openapi-client/build), it walks the receiving flow
// against a live service:  node client.js http://127.0.0.1:PORT/api/v1 LOGIN PASSWORD BARCODE
import createClient from "openapi-fetch";
import type { components, paths } from "./api.js";

type Schemas = components["schemas"];
export type Api = ReturnType<typeof createClient<paths>>;

// A refusal in the service's error body; any other failure of a call is an exception.
export class Refused extends Error {
    constructor(readonly status: number, readonly code: string, message: string) {
        super(`${status} ${code}: ${message}`);
    }
}

type Answer<T> = { data?: T; error?: unknown; response: Response };

function errorBody(value: unknown): { code: string; message: string } | undefined {
    if (typeof value !== "object" || value === null || !("error" in value)) return undefined;
    const inner = (value as { error: unknown }).error;
    if (typeof inner !== "object" || inner === null) return undefined;
    const { code, message } = inner as { code?: unknown; message?: unknown };
    return typeof code === "string" && typeof message === "string" ? { code, message } : undefined;
}

function take<T>(answer: Answer<T>): T {
    if (answer.data !== undefined) return answer.data;
    const body = errorBody(answer.error);
    if (body) throw new Refused(answer.response.status, body.code, body.message);
    throw new Error(`unexpected answer ${answer.response.status}`);
}

export function connect(baseUrl: string, token?: string): Api {
    const api = createClient<paths>({ baseUrl });
    if (token) {
        api.use({
            onRequest({ request }) {
                request.headers.set("Authorization", `Bearer ${token}`);
                return request;
            },
        });
    }
    return api;
}

const newKey = (): string => crypto.randomUUID();

// Every operation of the description, typed end to end.

export const health = async (api: Api): Promise<Schemas["Health"]> => take(await api.GET("/health"));

export const signIn = async (api: Api, login: string, password: string): Promise<Schemas["LoginAnswer"]> =>
    take(await api.POST("/login", { body: { login, password, device: "typed client", appversion: "1" } }));

export const signOut = async (api: Api): Promise<Schemas["ResultOk"]> =>
    take(await api.POST("/logout", { params: { header: { "Idempotency-Key": newKey() } } }));

export const sessions = async (api: Api): Promise<Schemas["SessionList"]> => take(await api.GET("/sessions"));

export const revokeOthers = async (api: Api, all = false): Promise<Schemas["RevokeAnswer"]> =>
    take(await api.POST("/sessions/revoke", { body: { all } }));

export const productByBar = async (api: Api, bar: string, lookup = false): Promise<Schemas["BarcodeLookup"]> =>
    take(await api.GET("/products/by-bar", { params: { query: { bar, lookup } } }));

export const product = async (api: Api, id: number): Promise<Schemas["ProductCard"]> =>
    take(await api.GET("/products/{id}", { params: { path: { id } } }));

export const createProduct = async (api: Api, productname: string, bar: string): Promise<number> =>
    take(await api.POST("/products", { body: { productname, bar, taxpercent: 20 } })).idproduct;

export const createProductFromEan = async (api: Api, bar: string, matchIndex = 0): Promise<Schemas["ProductFromEanCreated"]> =>
    take(await api.POST("/products/from-ean", { body: { bar, matchIndex } }));

export const receipts = async (api: Api, days = 30): Promise<Schemas["IncomingListItem"][]> =>
    take(await api.GET("/incoming", { params: { query: { days, limit: 50 } } })).items;

export const openReceipt = async (api: Api, idstock: number, dnumber: string): Promise<Schemas["DocumentState"]> =>
    take(await api.POST("/incoming", { body: { idstock, dnumber }, params: { header: { "Idempotency-Key": newKey() } } }));

export const receipt = async (api: Api, id: number): Promise<Schemas["DocumentState"]> =>
    take(await api.GET("/incoming/{id}", { params: { path: { id } } }));

export const setStatus = async (api: Api, id: number, code: string): Promise<Schemas["DocumentStateOk"]> =>
    take(await api.POST("/incoming/{id}/status", { params: { path: { id } }, body: { code } }));

export const scan = async (api: Api, id: number, bar: string, mass?: number): Promise<Schemas["ScanAnswer"]> =>
    take(await api.POST("/incoming/{id}/scan", {
        params: { path: { id }, header: { "Idempotency-Key": newKey() } },
        body: { bar, mass },
    }));

export const correctLine = async (api: Api, lineId: number, mass: number): Promise<Schemas["LineCorrected"]> =>
    take(await api.PATCH("/incoming/lines/{lineId}", { params: { path: { lineId } }, body: { mass } }));

export const removeLine = async (api: Api, lineId: number): Promise<Schemas["DocumentStateOk"]> =>
    take(await api.DELETE("/incoming/lines/{lineId}", { params: { path: { lineId } } }));

export const stock = async (api: Api, search: string): Promise<Schemas["StockRow"][]> =>
    take(await api.GET("/stock", { params: { query: { search, idstock: 0, limit: 100 } } })).items;

export const parts = async (api: Api, idmodification: number): Promise<Schemas["PartsPage"]> =>
    take(await api.GET("/parts", { params: { query: { idmodification, analogs: true, year: 0 } } }));

export const makes = async (api: Api): Promise<Schemas["MakeList"]> => take(await api.GET("/cars/makes"));

export const models = async (api: Api, idmake: number): Promise<Schemas["ModelList"]> =>
    take(await api.GET("/cars/models", { params: { query: { idmake } } }));

export const modifications = async (api: Api, idmodel: number): Promise<Schemas["ModificationList"]> =>
    take(await api.GET("/cars/modifications", { params: { query: { idmodel } } }));

export const reference = async (api: Api): Promise<Schemas["Reference"]> => take(await api.GET("/reference"));

// The shop contract's replies are whatever the contract chose; their keys are read as unknown.
// Its query parameters are plain name=value pairs (form, exploded), which openapi-fetch sends
// only when told: by default it writes an object as contractQuery[name]=value.
export const shopRead = async (api: Api, contractPath: string, query: Record<string, string>): Promise<Schemas["ShopObject"]> =>
    take(await api.GET("/shop/{contractPath}", {
        params: { path: { contractPath }, query: { contractQuery: query } },
        querySerializer: { object: { style: "form", explode: true } },
    }));

// The same call with openapi-fetch's default serializer: the mistake the description warns of.
export const shopReadCarelessly = async (api: Api, contractPath: string, query: Record<string, string>): Promise<Schemas["ShopObject"]> =>
    take(await api.GET("/shop/{contractPath}", { params: { path: { contractPath }, query: { contractQuery: query } } }));

export const shopChange = async (api: Api, contractPath: string, body: Record<string, unknown>): Promise<Schemas["ShopObject"]> =>
    take(await api.POST("/shop/{contractPath}", { params: { path: { contractPath } }, body }));

// What the receiving screen shows for a scan.
export function scanSummary(answer: Schemas["ScanAnswer"]): string {
    switch (answer.result) {
        case "ok":
            return `line ${answer.idincoming}: ${answer.mass}${answer.deleted ? " (removed)" : ""}, ${answer.lines.length} line(s)`;
        case "ambiguous_bar":
            return `choose: ${answer.items.map((item) => `${item.idproduct} ${item.marka ?? ""}`).join(", ")}`;
        case "product_not_found":
            return answer.canCreateFromEan && answer.ean ? `unknown, EAN: ${answer.ean.first.caption}` : "unknown";
    }
}

// The receiving flow: sign in, find the product, open a receipt, scan it, read it, ask the shop
// contract, sign out.
async function main(baseUrl: string, login: string, password: string, bar: string): Promise<void> {
    const step = (name: string, detail: unknown): void => console.log(JSON.stringify({ step: name, detail }));
    const session = await signIn(connect(baseUrl), login, password);
    step("signIn", { person: session.person.idperson, expiresAt: session.expiresAt });
    const api = connect(baseUrl, session.token);

    const found = await productByBar(api, bar);
    if (found.result !== "found") throw new Error(`barcode ${bar}: ${found.result}`);
    const item = found.items[0];
    step("productByBar", { idproduct: item.idproduct, productname: item.productname });

    const references = await reference(api);
    const stockId = references.stocks[0].idstock;
    const opened = await openReceipt(api, stockId, "typed-client");
    const id = opened.document.idincomingmain;
    step("openReceipt", { id, idstock: opened.document.idstock, lines: opened.lines.length });

    const scanned = await scan(api, id, bar, 2);
    if (scanned.result !== "ok") throw new Error(`scan: ${scanSummary(scanned)}`);
    step("scan", { idincoming: scanned.idincoming, idproduct: scanned.idproduct, mass: scanned.mass });

    const read = await receipt(api, id);
    step("receipt", { id: read.document.idincomingmain, lines: read.lines.map((line) => [line.idproduct, line.mass]) });

    // The shop contract's stand-in echoes the query object it was handed.
    const ping = await shopRead(api, "ping", { a: "1", b: "x y" });
    step("shop", { query: ping["query"] });
    const careless = await shopReadCarelessly(api, "ping", { a: "1" });
    step("shopCareless", { query: careless["query"] });

    await signOut(api);
    try {
        await sessions(api);
        throw new Error("the token still works after signing out");
    } catch (error) {
        if (!(error instanceof Refused) || error.status !== 401) throw error;
        step("signOut", { after: error.code });
    }
}

if (process.argv.length === 6) {
    const [baseUrl, login, password, bar] = process.argv.slice(2);
    main(baseUrl, login, password, bar).then(
        () => console.log(JSON.stringify({ step: "done" })),
        (error: unknown) => {
            console.log(JSON.stringify({ step: "failed", detail: String(error) }));
            process.exitCode = 1;
        },
    );
}
