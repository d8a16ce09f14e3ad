// The part of Swagger UI's bundle that the API reference uses (the package ships
// no types of its own).
declare module 'swagger-ui-dist/swagger-ui-es-bundle.js' {
	interface SwaggerRequest {
		url: string;
		headers: Record<string, string>;
	}

	interface SwaggerOptions {
		domNode: HTMLElement;
		url?: string;
		spec?: object;
		deepLinking?: boolean;
		docExpansion?: 'list' | 'full' | 'none';
		defaultModelsExpandDepth?: number;
		displayRequestDuration?: boolean;
		filter?: boolean;
		requestInterceptor?: (request: SwaggerRequest) => SwaggerRequest;
	}

	export default function SwaggerUI(options: SwaggerOptions): unknown;
}
